#include "link/codec/RcxCodec.h"

#include <algorithm>
#include <functional>

namespace rcx {

Bytes frame(std::span<const std::uint8_t> body)
{
    Bytes out;
    out.reserve(framedLength(body.size()));
    out.push_back(0x55);
    out.push_back(0xFF);
    out.push_back(0x00);
    std::uint8_t sum = 0;
    for (std::uint8_t b : body) {
        out.push_back(b);
        out.push_back(static_cast<std::uint8_t>(~b));
        sum = static_cast<std::uint8_t>(sum + b);
    }
    out.push_back(sum);
    out.push_back(static_cast<std::uint8_t>(~sum));
    return out;
}

std::uint8_t Toggler::next(std::uint8_t opcode)
{
    std::uint8_t sent = opcode;
    if (m_hasLast && (m_last == opcode || m_last == static_cast<std::uint8_t>(opcode ^ ToggleBit))) {
        // Same operation as the last one: alternate the toggle bit against what went out last.
        sent = static_cast<std::uint8_t>(m_last ^ ToggleBit);
    }
    m_last = sent;
    m_hasLast = true;
    return sent;
}

namespace {

enum class Check { Valid, Short, Invalid };

// Checks a body of `length` bytes starting at `pos` (the first body byte).
Check checkBody(std::span<const std::uint8_t> s, std::size_t pos, std::size_t length, Bytes *body)
{
    std::uint8_t sum = 0;
    std::size_t p = pos;
    for (std::size_t i = 0; i <= length; ++i) { // `length` body pairs, then the checksum pair
        if (p + 1 >= s.size()) {
            return Check::Short;
        }
        const std::uint8_t v = s[p];
        if (static_cast<std::uint8_t>(~v) != s[p + 1]) {
            return Check::Invalid;
        }
        if (i < length) {
            sum = static_cast<std::uint8_t>(sum + v);
        } else if (v != sum) {
            return Check::Invalid;
        }
        p += 2;
    }
    if (body) {
        body->clear();
        for (std::size_t i = 0; i < length; ++i) {
            body->push_back(s[pos + 2 * i]);
        }
    }
    return Check::Valid;
}

} // namespace

Found findMessage(std::span<const std::uint8_t> s, std::uint8_t opcode, std::span<const std::size_t> bodyLengths)
{
    // Longest first: when a reply may come with or without data (upload), a complete long
    // reply must not be mistaken for a short one that happens to check.
    std::vector<std::size_t> lengths(bodyLengths.begin(), bodyLengths.end());
    std::sort(lengths.begin(), lengths.end(), std::greater<>());

    Found result;
    for (std::size_t i = 0; i + 1 < s.size(); ++i) {
        // A header is FF 00, normally preceded by 55; the 55 may have been lost.
        if (s[i] != 0xFF || s[i + 1] != 0x00) {
            continue;
        }
        const std::size_t pos = i + 2;
        if (pos >= s.size()) {
            break; // the opcode has not arrived yet
        }
        if (!sameOperation(s[pos], opcode)) {
            continue; // an echo of the request, another reply, or noise that looks like a header
        }
        bool pending = false;
        for (std::size_t length : lengths) {
            if (length == 0) {
                continue;
            }
            Bytes body;
            switch (checkBody(s, pos, length, &body)) {
            case Check::Valid:
                result.status = Found::Status::Complete;
                result.body = std::move(body);
                result.begin = (i > 0 && s[i - 1] == 0x55) ? i - 1 : i;
                result.end = pos + 2 * (length + 1);
                return result;
            case Check::Short:
                pending = true;
                break;
            case Check::Invalid:
                break;
            }
        }
        if (pending) {
            // Everything from here to the end of the stream still checks as the start of a
            // reply. Any later header lies inside it, so wait for more bytes rather than
            // take a message out of the middle of another.
            return result;
        }
        result.sawGarbage = true;
    }
    return result;
}

} // namespace rcx

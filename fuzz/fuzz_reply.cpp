// libFuzzer target for rcx::findMessage. The first bytes choose the opcode and the reply
// lengths looked for; the rest is the stream, handed over in a buffer of its exact size so
// that any read past its end trips the address sanitizer.

#include "link/codec/RcxCodec.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace {

[[noreturn]] void failure(const char *what)
{
    std::fprintf(stderr, "fuzz_reply: %s\n", what);
    std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size < 2) {
        return 0;
    }
    const std::uint8_t opcode = data[0];
    // 1 to 3 lengths, each 0..40 body bytes (an upload of 13 entries is 40).
    const std::size_t lengthCount = 1 + data[1] % 3;
    if (size < 2 + lengthCount) {
        return 0;
    }
    std::vector<std::size_t> lengths;
    for (std::size_t i = 0; i < lengthCount; ++i) {
        lengths.push_back(data[2 + i] % 41);
    }
    const std::size_t offset = 2 + lengthCount;
    const std::size_t n = size - offset;
    std::unique_ptr<std::uint8_t[]> stream(new std::uint8_t[n == 0 ? 1 : n]);
    if (n > 0) {
        std::memcpy(stream.get(), data + offset, n);
    }
    const std::span<const std::uint8_t> s(stream.get(), n);

    const rcx::Found found = rcx::findMessage(s, opcode, lengths);
    if (found.status != rcx::Found::Status::Complete) {
        if (!found.body.empty()) {
            failure("a body without a message");
        }
        return 0;
    }
    if (found.body.empty()) {
        failure("an empty body");
    }
    if (std::find(lengths.begin(), lengths.end(), found.body.size()) == lengths.end()) {
        failure("a body of a length not asked for");
    }
    if (!rcx::sameOperation(found.body[0], opcode)) {
        failure("a message of another operation");
    }
    if (!(found.begin < found.end && found.end <= n)) {
        failure("a message outside the stream");
    }
    // It must be a whole, checked message: the body framed again is the bytes it came from,
    // with or without the leading 55.
    const rcx::Bytes framed = rcx::frame(found.body);
    const std::span<const std::uint8_t> taken = s.subspan(found.begin, found.end - found.begin);
    const bool whole = std::equal(taken.begin(), taken.end(), framed.begin(), framed.end());
    const bool without55 = std::equal(taken.begin(), taken.end(), framed.begin() + 1, framed.end());
    if (!whole && !without55) {
        failure("a message that does not check");
    }
    return 0;
}

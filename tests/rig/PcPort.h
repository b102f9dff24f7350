#pragma once
// The PC's end of the rig's pseudo-terminal with plain POSIX calls: raw bytes in and out
// with deadlines, and requests that follow the toggle rule.

#include "link/codec/RcxCodec.h"

#include <QElapsedTimer>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

class PcPort {
public:
    explicit PcPort(const std::string &path, bool echo = true)
        : m_echo(echo)
    {
        m_fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        termios tio{};
        if (m_fd >= 0 && ::tcgetattr(m_fd, &tio) == 0) {
            ::cfmakeraw(&tio);
            ::tcsetattr(m_fd, TCSANOW, &tio);
        }
    }
    ~PcPort()
    {
        if (m_fd >= 0) {
            ::close(m_fd);
        }
    }
    PcPort(const PcPort &) = delete;
    PcPort &operator=(const PcPort &) = delete;

    // The port at `path` once it opens (a vanished device is back), or a closed one after `ms`.
    static std::unique_ptr<PcPort> openWhenThere(const std::string &path, int ms, bool echo = true)
    {
        QElapsedTimer clock;
        clock.start();
        for (;;) {
            auto port = std::make_unique<PcPort>(path, echo);
            if (port->isOpen() || clock.elapsed() > ms) {
                return port;
            }
            const timespec pause{0, 10'000'000};
            ::nanosleep(&pause, nullptr);
        }
    }

    bool isOpen() const { return m_fd >= 0; }
    // The device went away: a read failed or the line hung up.
    bool gone() const { return m_gone; }

    void write(const rcx::Bytes &bytes)
    {
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::write(m_fd, bytes.data() + done, bytes.size() - done);
            if (n > 0) {
                done += static_cast<std::size_t>(n);
            } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
                m_gone = true;
                return;
            } else {
                pollfd p{m_fd, POLLOUT, 0};
                ::poll(&p, 1, 100);
            }
        }
    }

    // Reads until `count` bytes have come or `ms` have passed. With `times`, the moment
    // (ms since the call, or since `since` was started) at which each byte was seen.
    rcx::Bytes read(std::size_t count, int ms, std::vector<double> *times = nullptr,
                    const QElapsedTimer *since = nullptr)
    {
        rcx::Bytes out;
        QElapsedTimer clock;
        clock.start();
        while (out.size() < count && !m_gone) {
            const qint64 left = ms - clock.elapsed();
            if (left <= 0) {
                break;
            }
            pollfd p{m_fd, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left)) <= 0) {
                continue;
            }
            std::uint8_t buffer[512];
            const std::size_t room = std::min(sizeof buffer, count - out.size());
            const ssize_t n = ::read(m_fd, buffer, room);
            if (n > 0) {
                out.insert(out.end(), buffer, buffer + n);
                if (times) {
                    times->insert(times->end(), static_cast<std::size_t>(n), static_cast<double>((since ? *since : clock).nsecsElapsed()) / 1e6);
                }
            } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
                m_gone = true;
            }
        }
        return out;
    }

    // Everything that comes within `ms`.
    rcx::Bytes drain(int ms) { return read(std::numeric_limits<std::size_t>::max(), ms); }

    // A request (opcode toggled as the PC does) and its reply body, if a valid one with
    // `replyBodyLength` bytes came within `ms`. The echo is checked and skipped.
    std::optional<rcx::Bytes> call(rcx::Bytes body, std::size_t replyBodyLength, int ms = 3000)
    {
        body[0] = m_toggler.next(body[0]);
        return exchange(body, replyBodyLength, ms);
    }
    // The same with the opcode exactly as given.
    std::optional<rcx::Bytes> exchange(const rcx::Bytes &body, std::size_t replyBodyLength, int ms = 3000)
    {
        const rcx::Bytes request = rcx::frame(body);
        write(request);
        const std::size_t echo = m_echo ? request.size() : 0;
        const rcx::Bytes got = read(echo + rcx::framedLength(replyBodyLength), ms);
        m_echoOk = got.size() >= echo && std::equal(request.begin(), request.begin() + static_cast<std::ptrdiff_t>(echo), got.begin());
        if (!m_echoOk) {
            return std::nullopt;
        }
        const std::size_t lengths[] = {replyBodyLength};
        const rcx::Found found = rcx::findMessage(std::span(got).subspan(echo), rcx::replyOpcode(body[0]), lengths);
        if (found.status != rcx::Found::Status::Complete || found.begin != 0 || found.body[0] != rcx::replyOpcode(body[0])) {
            return std::nullopt;
        }
        return found.body;
    }
    bool lastEchoOk() const { return m_echoOk; }

    // Alive until the RCX answers (a blackout lifts in its own time), for at most `ms`.
    bool answersWithin(int ms)
    {
        QElapsedTimer clock;
        clock.start();
        while (clock.elapsed() < ms && !m_gone) {
            drain(20); // a late reply to the last try must not pass for the next one's echo
            if (call({rcx::OpAlive}, 1, 200)) {
                return true;
            }
        }
        return false;
    }

    // Get value of a variable, and Set variable to a constant, as Trellum's link does them.
    std::optional<std::int16_t> readVariable(int index)
    {
        const auto reply = call({rcx::OpGetValue, 0, static_cast<std::uint8_t>(index)}, 3);
        if (!reply) {
            return std::nullopt;
        }
        return rcx::le16((*reply)[1], (*reply)[2]);
    }
    bool writeVariable(int index, std::int16_t value)
    {
        const auto v = static_cast<std::uint16_t>(value);
        return call({rcx::OpSetVariable, static_cast<std::uint8_t>(index), 2, static_cast<std::uint8_t>(v & 0xFF),
                     static_cast<std::uint8_t>(v >> 8)}, 1).has_value();
    }
    // The entries' values, or nothing when no valid reply with `count` entries came.
    std::optional<std::vector<std::int16_t>> upload(int first, int count, std::vector<std::uint8_t> *types = nullptr)
    {
        const auto reply = call({rcx::OpUploadDatalog, static_cast<std::uint8_t>(first & 0xFF),
                                 static_cast<std::uint8_t>((first >> 8) & 0xFF), static_cast<std::uint8_t>(count & 0xFF),
                                 static_cast<std::uint8_t>((count >> 8) & 0xFF)},
                                1 + 3 * static_cast<std::size_t>(count));
        if (!reply) {
            return std::nullopt;
        }
        std::vector<std::int16_t> values;
        for (std::size_t i = 1; i + 2 < reply->size(); i += 3) {
            if (types) {
                types->push_back((*reply)[i]);
            }
            values.push_back(rcx::le16((*reply)[i + 1], (*reply)[i + 2]));
        }
        return values;
    }

private:
    int m_fd = -1;
    bool m_echo = true;
    bool m_gone = false;
    bool m_echoOk = false;
    rcx::Toggler m_toggler;
};

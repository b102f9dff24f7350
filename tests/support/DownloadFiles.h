#pragma once
// What a user puts on an RCX, made for the download tests: a small program image and a
// firmware file of any size.

#include <QByteArray>
#include <algorithm>
#include <cstdint>

// nqc -TRCX2 -O of: int v0, v1, v2, v3, v4, signal;
//                   task main() { signal = 1; until (signal == 0); }
// A program that follows the handshake as it starts.
inline QByteArray waitingProgram()
{
    static const unsigned char image[] = {
        0x52, 0x43, 0x58, 0x49, 0x02, 0x01, 0x01, 0x00, 0x07, 0x00, 0x03, 0x00, 0x00, 0x00, 0x13, 0x00,
        0x13, 0x07, 0x02, 0x07, 0xe1, 0x87, 0x14, 0x05, 0x02, 0x01, 0x00, 0x95, 0x82, 0x00, 0x00, 0x00,
        0x05, 0xfa, 0xff, 0x00, 0x00, 0x00, 0x05, 0x00, 0x6d, 0x61, 0x69, 0x6e, 0x00, 0x02, 0x00, 0x03,
        0x00, 0x76, 0x30, 0x00, 0x02, 0x01, 0x03, 0x00, 0x76, 0x31, 0x00, 0x02, 0x02, 0x03, 0x00, 0x76,
        0x32, 0x00, 0x02, 0x03, 0x03, 0x00, 0x76, 0x33, 0x00, 0x02, 0x04, 0x03, 0x00, 0x76, 0x34, 0x00,
        0x02, 0x05, 0x07, 0x00, 0x73, 0x69, 0x67, 0x6e, 0x61, 0x6c, 0x00};
    return QByteArray(reinterpret_cast<const char *>(image), sizeof image);
}

// S-records of `size` bytes at 0x8000 (a header record first, CR LF line ends where `crlf`):
// byte i is i * multiplier + offset.
inline QByteArray firmwareFile(int size, int multiplier = 7, int offset = 0, bool header = false, bool crlf = false)
{
    QByteArray text = header ? QByteArray("S00600004844521B\n") : QByteArray();
    for (int at = 0; at < size; at += 32) {
        QByteArray raw;
        const int n = std::min(32, size - at);
        raw.append(char(n + 3));
        raw.append(char((0x8000 + at) >> 8));
        raw.append(char((0x8000 + at) & 0xFF));
        for (int i = 0; i < n; ++i)
            raw.append(char((at + i) * multiplier + offset));
        unsigned sum = 0;
        for (char c : raw)
            sum += std::uint8_t(c);
        raw.append(char(~sum));
        text += "S1" + raw.toHex().toUpper() + (crlf ? "\r\n" : "\n");
    }
    return text + "S9030000FC\n";
}

// The message codec against the protocol's worked examples and against streams that
// must not yield a reply.

#include "link/codec/RcxCodec.h"

#include <QTest>

#include <vector>

// The test columns carry byte vectors and length lists, and QTest can fetch those types only once
// they are declared as metatypes.
Q_DECLARE_METATYPE(rcx::Bytes)
Q_DECLARE_METATYPE(std::vector<std::size_t>)

namespace {

// Turns spaced hex such as "55 FF 00" into bytes; the spaces are dropped first so that fromHex
// reads the digits in pairs.
rcx::Bytes hex(const char *text)
{
    const QByteArray raw = QByteArray::fromHex(QByteArray(text).replace(' ', ""));
    return rcx::Bytes(raw.begin(), raw.end());
}

rcx::Bytes join(std::initializer_list<rcx::Bytes> parts)
{
    rcx::Bytes all;
    for (const rcx::Bytes &p : parts) {
        all.insert(all.end(), p.begin(), p.end());
    }
    return all;
}

// Renders bytes as spaced hex, so a failed QCOMPARE prints both messages in a readable form.
QByteArray show(const rcx::Bytes &b)
{
    return QByteArray(reinterpret_cast<const char *>(b.data()), static_cast<qsizetype>(b.size())).toHex(' ');
}

} // namespace

class TestCodec : public QObject {
    Q_OBJECT

private slots:
    void encode_data();
    void encode();
    void toggleAlternatesOnlyForConsecutiveIdenticalOpcodes();
    void findsWorkedReplies_data();
    void findsWorkedReplies();
    void rejectsMalformedStreams_data();
    void rejectsMalformedStreams();
    void waitsForAReplyThatArrivesByteByByte();
};

void TestCodec::encode_data()
{
    QTest::addColumn<rcx::Bytes>("body");
    QTest::addColumn<int>("previousOpcode"); // -1: nothing sent before
    QTest::addColumn<rcx::Bytes>("wire");

    // The wire form is 55 FF 00, then each body byte followed by its complement, then the body's
    // byte sum and its complement: for 12 00 05 the sum is 0x17, which is framed as 17 E8.
    QTest::newRow("alive") << hex("10") << -1 << hex("55 FF 00 10 EF 10 EF");
    QTest::newRow("get value, variable 5") << hex("12 00 05") << -1 << hex("55 FF 00 12 ED 00 FF 05 FA 17 E8");
    QTest::newRow("set variable 5 to 9999") << hex("14 05 02 0F 27") << -1
                                           << hex("55 FF 00 14 EB 05 FA 02 FD 0F F0 27 D8 51 AE");
    QTest::newRow("upload first 0 count 1") << hex("A4 00 00 01 00") << -1
                                           << hex("55 FF 00 A4 5B 00 FF 00 FF 01 FE 00 FF A5 5A");
    // An upload sent right after an upload goes out with opcode AC instead of A4, and the checksum
    // follows the byte that was sent: AC + 01 + 03 = B0.
    QTest::newRow("upload 1..3 after an upload") << hex("A4 01 00 03 00") << 0xA4
                                                << hex("55 FF 00 AC 53 01 FE 00 FF 03 FC 00 FF B0 4F");
    // The replies of section 7 frame the same way.
    QTest::newRow("alive reply") << hex("EF") << -1 << hex("55 FF 00 EF 10 EF 10");
    QTest::newRow("value 9999 reply") << hex("ED 0F 27") << -1 << hex("55 FF 00 ED 12 0F F0 27 D8 23 DC");
    QTest::newRow("upload reply without entries") << hex("5B") << -1 << hex("55 FF 00 5B A4 5B A4");
}

void TestCodec::encode()
{
    QFETCH(rcx::Bytes, body);
    QFETCH(int, previousOpcode);
    QFETCH(rcx::Bytes, wire);

    rcx::Toggler toggler;
    if (previousOpcode >= 0) {
        toggler.next(static_cast<std::uint8_t>(previousOpcode));
    }
    // The opcode is swapped for what the toggler returns before framing, which is why the row
    // primed with A4 expects AC on the wire.
    body[0] = toggler.next(body[0]);
    const rcx::Bytes framed = rcx::frame(body);
    QCOMPARE(show(framed), show(wire));
    // The length follows the frame: 3 header bytes, two per body byte and two for the checksum, so
    // a five-byte body gives 15.
    QCOMPARE(framed.size(), rcx::framedLength(body.size()));
}

void TestCodec::toggleAlternatesOnlyForConsecutiveIdenticalOpcodes()
{
    rcx::Toggler t;
    // Bit 0x08 flips on each repeat of the same asked opcode and starts clear again once a
    // different one comes between: 12, 12, 12 goes out as 12, 1A, 12, and 14 then 12 restarts at
    // 12.
    const std::vector<std::uint8_t> asked{0x12, 0x12, 0x12, 0x14, 0x12, 0x12, 0x10, 0x10};
    const std::vector<std::uint8_t> sent{0x12, 0x1A, 0x12, 0x14, 0x12, 0x1A, 0x10, 0x18};
    std::vector<std::uint8_t> got;
    for (std::uint8_t op : asked) {
        got.push_back(t.next(op));
    }
    QCOMPARE(got, sent);
    // After reset, the first opcode goes out as asked.
    t.reset();
    QCOMPARE(t.next(0x12), std::uint8_t(0x12));
}

void TestCodec::findsWorkedReplies_data()
{
    QTest::addColumn<rcx::Bytes>("stream");
    // opcode is the reply opcode looked for, lengths the body lengths a complete reply may have,
    // and begin and end the expected byte range of the reply in the stream.
    QTest::addColumn<int>("opcode");
    QTest::addColumn<std::vector<std::size_t>>("lengths");
    QTest::addColumn<rcx::Bytes>("body");
    QTest::addColumn<int>("begin");
    QTest::addColumn<int>("end");

    const rcx::Bytes aliveReply = hex("55 FF 00 EF 10 EF 10");
    QTest::newRow("alive reply") << aliveReply << 0xEF << std::vector<std::size_t>{1} << hex("EF") << 0 << 7;
    // The request's echo comes first; its opcode 10 is not the one sought, so the reply is found
    // starting at byte 7.
    QTest::newRow("serial tower: echo, then reply")
        << hex("55 FF 00 10 EF 10 EF 55 FF 00 EF 10 EF 10") << 0xEF << std::vector<std::size_t>{1} << hex("EF") << 7
        << 14;
    QTest::newRow("value 9999") << hex("55 FF 00 ED 12 0F F0 27 D8 23 DC") << 0xED << std::vector<std::size_t>{3}
                                << hex("ED 0F 27") << 0 << 11;
    QTest::newRow("value after its request's echo")
        << join({hex("55 FF 00 12 ED 00 FF 05 FA 17 E8"), hex("55 FF 00 ED 12 0F F0 27 D8 23 DC")}) << 0xED
        << std::vector<std::size_t>{3} << hex("ED 0F 27") << 11 << 22;
    QTest::newRow("set variable reply") << hex("55 FF 00 EB 14 EB 14") << 0xEB << std::vector<std::size_t>{1}
                                        << hex("EB") << 0 << 7;
    // An upload reply body here is either the opcode alone or the opcode plus three bytes per
    // entry, here FF then the value 4 low byte first, hence lengths 1 and 4.
    QTest::newRow("size entry 4") << hex("55 FF 00 5B A4 FF 00 04 FB 00 FF 5E A1") << 0x5B
                                  << std::vector<std::size_t>{1, 4} << hex("5B FF 04 00") << 0 << 13;
    // The reply carries opcode 53, the toggled form of 5B, and is still accepted when 5B is
    // sought; three entries make a body of 1 + 3 × 3 = 10 bytes.
    QTest::newRow("three records, toggled reply")
        << hex("55 FF 00 53 AC 00 FF 64 9B 00 FF 03 FC FB 04 FF 00 40 BF D3 2C 02 FD C9 36") << 0x5B
        << std::vector<std::size_t>{1, 10} << hex("53 00 64 00 03 FB FF 40 D3 02") << 0 << 25;
    QTest::newRow("upload without entries") << hex("55 FF 00 5B A4 5B A4") << 0x5B << std::vector<std::size_t>{1, 4}
                                            << hex("5B") << 0 << 7;
    // A reply whose leading 55 was lost is still accepted starting from FF 00, so it begins at
    // byte 0 and ends at byte 10.
    QTest::newRow("leading 55 lost") << hex("FF 00 ED 12 0F F0 27 D8 23 DC") << 0xED << std::vector<std::size_t>{3}
                                     << hex("ED 0F 27") << 0 << 10;
    // Three noise bytes and a six-byte echo missing its 55 come before the reply, which puts the
    // reply at bytes 9 to 16.
    QTest::newRow("noise before, echo lost its 55")
        << join({hex("00 13 FF"), hex("FF 00 10 EF 10 EF"), aliveReply}) << 0xEF << std::vector<std::size_t>{1}
        << hex("EF") << 9 << 16;
    QTest::newRow("bytes after the reply are left alone")
        << join({aliveReply, hex("55 FF")}) << 0xEF << std::vector<std::size_t>{1} << hex("EF") << 0 << 7;
}

void TestCodec::findsWorkedReplies()
{
    QFETCH(rcx::Bytes, stream);
    QFETCH(int, opcode);
    QFETCH(std::vector<std::size_t>, lengths);
    QFETCH(rcx::Bytes, body);
    QFETCH(int, begin);
    QFETCH(int, end);

    const rcx::Found f = rcx::findMessage(stream, static_cast<std::uint8_t>(opcode), lengths);
    QCOMPARE(f.status, rcx::Found::Status::Complete);
    QCOMPARE(show(f.body), show(body));
    QCOMPARE(int(f.begin), begin);
    QCOMPARE(int(f.end), end);
}

void TestCodec::rejectsMalformedStreams_data()
{
    QTest::addColumn<rcx::Bytes>("stream");
    QTest::addColumn<int>("opcode");
    QTest::addColumn<std::vector<std::size_t>>("lengths");
    QTest::addColumn<bool>("garbage"); // a header of the right operation was seen and failed

    const std::vector<std::size_t> value{3};
    QTest::newRow("nothing") << rcx::Bytes{} << 0xED << value << false;
    // An echo alone leaves the search waiting without garbage, because the request's opcode 12 is
    // not the ED sought.
    QTest::newRow("only the echo") << hex("55 FF 00 12 ED 00 FF 05 FA 17 E8") << 0xED << value << false;
    QTest::newRow("echo, reply truncated")
        << join({hex("55 FF 00 12 ED 00 FF 05 FA 17 E8"), hex("55 FF 00 ED 12 0F F0 27 D8 23")}) << 0xED << value
        << false;
    // In the rows from here through the lost-byte row, a header with the right opcode is followed
    // by a wrong complement, a wrong checksum, a stray byte or a missing byte, which sets
    // sawGarbage.
    QTest::newRow("bad complement") << hex("55 FF 00 ED 12 0F F1 27 D8 23 DC") << 0xED << value << true;
    QTest::newRow("bad checksum") << hex("55 FF 00 ED 12 0F F0 27 D8 24 DB") << 0xED << value << true;
    QTest::newRow("bad checksum complement") << hex("55 FF 00 ED 12 0F F0 27 D8 23 DD") << 0xED << value << true;
    QTest::newRow("garbage within") << hex("55 FF 00 ED 12 0F 77 F0 27 D8 23 DC") << 0xED << value << true;
    QTest::newRow("byte lost within") << hex("55 FF 00 ED 12 0F 27 D8 23 DC") << 0xED << value << true;
    // With the header gone, the ED 12 at the start is not taken as a message, so nothing is
    // flagged.
    QTest::newRow("header lost") << hex("ED 12 0F F0 27 D8 23 DC") << 0xED << value << false;
    QTest::newRow("header in the middle of noise") << hex("13 55 FF 00 ED 12 99 01 FF 00 37") << 0xED << value << true;
    QTest::newRow("reply of another operation") << hex("55 FF 00 EF 10 EF 10") << 0xED << value << false;
    // One entry came where two were asked for.
    QTest::newRow("upload reply shorter than asked, more follows")
        << hex("55 FF 00 5B A4 FF 00 04 FB 00 FF 5E A1 00 00") << 0x5B << std::vector<std::size_t>{1, 7} << true;
    // The same four-byte body with nothing after it may still grow into the seven-byte body asked
    // for, so it is neither complete nor garbage.
    QTest::newRow("upload reply truncated")
        << hex("55 FF 00 5B A4 FF 00 04 FB 00 FF 5E A1") << 0x5B << std::vector<std::size_t>{1, 7} << false;
    // The first entry of a longer reply still arriving reads like a whole reply without entries.
    QTest::newRow("a reply inside a longer one still arriving")
        << hex("55 FF 00 5B A4 FF 00 5B A4 5B A4") << 0x5B << std::vector<std::size_t>{1, 7} << false;
    // Streams that stop inside the header or right after the opcode are incomplete, not wrong.
    QTest::newRow("a lone header") << hex("55 FF 00") << 0xED << value << false;
    QTest::newRow("the opcode's complement missing") << hex("55 FF 00 ED") << 0xED << value << false;
}

void TestCodec::rejectsMalformedStreams()
{
    QFETCH(rcx::Bytes, stream);
    QFETCH(int, opcode);
    QFETCH(std::vector<std::size_t>, lengths);
    QFETCH(bool, garbage);

    const rcx::Found f = rcx::findMessage(stream, static_cast<std::uint8_t>(opcode), lengths);
    // Every malformed stream must leave the search waiting with an empty body; only sawGarbage
    // tells the two kinds apart.
    QCOMPARE(f.status, rcx::Found::Status::NotYet);
    QVERIFY(f.body.empty());
    QCOMPARE(f.sawGarbage, garbage);
}

void TestCodec::waitsForAReplyThatArrivesByteByByte()
{
    // Upload of three records as a serial tower returns it: echo, then the reply. No prefix
    // of it may be taken as a (shorter) reply; the whole of it is.
    const rcx::Bytes request = hex("55 FF 00 AC 53 01 FE 00 FF 03 FC 00 FF B0 4F");
    const rcx::Bytes reply = hex("55 FF 00 53 AC 00 FF 64 9B 00 FF 03 FC FB 04 FF 00 40 BF D3 2C 02 FD C9 36");
    const rcx::Bytes stream = join({request, reply});
    const std::vector<std::size_t> lengths{1, 10};
    // Each prefix is fed, from empty up to one byte short; a shorter upload reply, such as one
    // without entries, must never be read out of the part that has already arrived.
    for (std::size_t n = 0; n < stream.size(); ++n) {
        const rcx::Found f = rcx::findMessage(std::span(stream).first(n), 0x5B, lengths);
        QVERIFY2(f.status == rcx::Found::Status::NotYet, qPrintable(QString::number(n)));
        QVERIFY(!f.sawGarbage);
    }
    const rcx::Found f = rcx::findMessage(stream, 0x5B, lengths);
    QCOMPARE(f.status, rcx::Found::Status::Complete);
    // The reply begins right after the 15-byte echo and runs to the end of the 40-byte stream.
    QCOMPARE(f.begin, request.size());
    QCOMPARE(f.end, stream.size());
}

// Only the codec's free functions are exercised, so no application object is created.
QTEST_APPLESS_MAIN(TestCodec)
#include "test_codec.moc"

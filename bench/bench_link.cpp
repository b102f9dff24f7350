// Link figures at the real wire pace (2400 baud, 8O1) against the simulated rig: the time
// to poll variable 5 and to upload 1,000 records in chunks of 50, each divided by the time
// the same bytes need on the wire (request + reply; the echo overlaps the request). Prints,
// asserts nothing.
//
// Then what a noisy path costs: blackouts during an upload and a poll, up to the link's
// patience, and how soon a dead link fails.
//
//   bench_link [--polls N] [--records N] [--reply-delay MS] [--usb]

#include "BenchRig.h"
#include "support/TestPorts.h"
#include "link/SerialLink.h"
#include "support/SerialLinkTuner.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTimer>
#include <cstdio>
#include <string>

namespace {

constexpr std::size_t GetValueBytes = 11;  // request, and its reply again
constexpr std::size_t UploadRequestBytes = 15;

double wireMs(std::size_t bytes)
{
    return double(bytes) * SerialLink::ByteMs;
}

struct Args {
    int polls = 50;
    int records = 1000;
    int replyDelayMs = -1; // the rig's default for the real wire
    bool usb = false;
};

Args parse(int argc, char **argv)
{
    Args a;
    a.polls = bench::numberOption(argc, argv, "--polls", a.polls);
    a.records = bench::numberOption(argc, argv, "--records", a.records);
    a.replyDelayMs = bench::numberOption(argc, argv, "--reply-delay", a.replyDelayMs);
    a.usb = bench::flag(argc, argv, "--usb");
    return a;
}

double pollMs(SerialLink &spirit, int polls)
{
    QElapsedTimer clock;
    clock.start();
    for (int i = 0; i < polls; ++i)
        spirit.ReadValue(0, 5);
    return double(clock.nsecsElapsed()) / 1e6;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const Args args = parse(argc, argv);

    const bench::PrivateHomes homes;

    rig::Options o;
    o.wire = rig::Wire::Real;
    o.readingMs = 0.01; // the mechanics' time is not wire time: a reading in 10 µs
    o.replyDelayMs = args.replyDelayMs;
    o.usb = args.usb;
    // One batch that holds the records to upload: rows of about 51 records (pairs and a row end).
    o.width = 100;
    o.rows = args.records / 50 + 2;
    o.rowsPerBatch = o.rows;
    o.storeCapacity = args.records + 200;
    o.widthJitter = false;
    const std::unique_ptr<rig::Rig> rcx = bench::startRig(o, homes.config.path(), "bench_link");
    rig::Rig &rig = *rcx;
    TestPorts ports;
    ports.set(1, QString::fromStdString(rig.linkPath()), args.usb ? TowerKind::Usb : TowerKind::Serial);

    SerialLink spirit(ports.lookup());
    spirit.setPortNumber(1);
    if (!spirit.OpenLink() || !spirit.CheckTowerCable() || !spirit.CheckTower() || !spirit.CheckRcx()) {
        std::fprintf(stderr, "bench_link: link check failed: %s\n", qPrintable(spirit.lastFailure()));
        return 1;
    }

    std::printf("bench_link: rig at 2400 baud (%.2f ms a byte), %s tower, reply delay %s\n", SerialLink::ByteMs,
                args.usb ? "USB" : "serial",
                args.replyDelayMs < 0 ? "rig default" : qPrintable(QString::number(args.replyDelayMs) + " ms"));

    try {
        // Polls, with the quiet gap the RCX needs after a reply and without it (the rig does
        // not need it): the difference is the gap's cost.
        const double pollWire = wireMs(2 * GetValueBytes);
        const int gap = spirit.tuning().quietGapMs;
        const double withGap = pollMs(spirit, args.polls) / args.polls;
        SerialLinkTuner::setQuietGapMs(spirit, 0);
        const double noGap = pollMs(spirit, args.polls) / args.polls;
        SerialLinkTuner::setQuietGapMs(spirit, gap);
        std::printf("poll of variable 5: %d polls, %.1f ms each; wire %.1f ms; ratio %.2f\n", args.polls, withGap,
                    pollWire, withGap / pollWire);
        std::printf("  without the %d ms quiet gap: %.1f ms each; ratio %.2f (the gap costs %.1f ms a poll)\n", gap,
                    noGap, noGap / pollWire, withGap - noGap);

        // A batch of the required size, then its upload as the scan run does it.
        spirit.WriteVariable(5, 2, 0);
        while (spirit.ReadValue(0, 5) != 9999) {
        }
        const std::optional<UploadTable> size = spirit.UploadRecords(0, 1);
        const int stored = size ? size->element(2, size->lowerBound()) - 1 : 0;
        const int records = std::min(stored, args.records);
        if (records < args.records)
            std::printf("  (the rig recorded only %d records)\n", stored);
        double uploadWire = 0;
        int chunks = 0;
        const int retriedBefore = spirit.stats().retriedExchanges;
        const int splitsBefore = spirit.stats().uploadSplits;
        QElapsedTimer clock;
        clock.start();
        for (int first = 1; first <= records; first += 50) {
            const int count = std::min(50, records - first + 1);
            spirit.UploadRecords(std::int16_t(first), std::int16_t(count));
            uploadWire += wireMs(UploadRequestBytes + 7 + 6 * std::size_t(count));
            ++chunks;
        }
        const double uploadMs = double(clock.nsecsElapsed()) / 1e6;
        std::printf("upload of %d records in %d chunks: %.0f ms; wire %.0f ms; ratio %.3f (%.1f ms a chunk above the wire)\n",
                    records, chunks, uploadMs, uploadWire, uploadMs / uploadWire, (uploadMs - uploadWire) / chunks);
        std::printf("retried exchanges: %d; pieces given up for smaller ones: %d; reply wait now %d ms\n",
                    spirit.stats().retriedExchanges - retriedBefore, spirit.stats().uploadSplits - splitsBefore,
                    spirit.stats().replyWaitMs);

        // Blackouts of the infrared path, both ways, up to the link's patience: each is ridden
        // out, and costs at most its own length and 1.5 s more than the same call on a clean
        // path. One starts just as a 50-record reply begins, one in the middle of such a reply,
        // and one while variable 5 is polled.
        const std::vector<std::int16_t> entries = rig.storeEntries();
        auto exactUpload = [&](const std::optional<UploadTable> &got) {
            bool exact = got && got->size() == 50;
            for (int j = 0; exact && j < 50; ++j)
                exact = got->element(2, got->lowerBound() + j) == entries[std::size_t(1 + j)];
            return exact;
        };
        clock.restart();
        const bool cleanExact = exactUpload(spirit.UploadRecords(1, 50));
        const double cleanUploadMs = double(clock.nsecsElapsed()) / 1e6;
        std::printf("upload of 50 records on a clean path: %.0f ms; records exact: %s\n", cleanUploadMs,
                    cleanExact ? "yes" : "NO");
        struct Case {
            int blackoutMs;
            long afterBytes; // of the upload's request and reply, when the blackout starts
        };
        for (const Case c : {Case{1000, 35}, Case{3000, 35}, Case{5000, 35}, Case{7000, 35}, Case{1000, 165},
                             Case{3000, 165}}) {
            const long before = rig.bytesToPc();
            QTimer beam;
            beam.setInterval(2);
            QObject::connect(&beam, &QTimer::timeout, [&] {
                if (rig.bytesToPc() > before + c.afterBytes) {
                    beam.stop();
                    rig.blackoutFor(c.blackoutMs);
                }
            });
            beam.start();
            clock.restart();
            std::optional<UploadTable> got;
            try {
                got = spirit.UploadRecords(1, 50);
            } catch (const LinkError &e) {
                std::printf("  the upload failed: %s\n", qPrintable(e.message()));
            }
            const double ms = double(clock.nsecsElapsed()) / 1e6;
            const double extra = ms - cleanUploadMs - c.blackoutMs;
            std::printf("blackout of %d ms, %ld bytes into an upload of 50 records: %s after %.0f ms; records exact: "
                        "%s; %.0f ms beyond the blackout and a clean upload (target 1500 or less)\n",
                        c.blackoutMs, c.afterBytes, got ? "returned" : "no array", ms, exactUpload(got) ? "yes" : "NO",
                        extra);
        }
        const double cleanPollMs = pollMs(spirit, 5) / 5;
        for (const int blackoutMs : {1000, 3000, 5000, 7000}) {
            spirit.ReadValue(0, 5);
            rig.blackoutFor(blackoutMs);
            clock.restart();
            std::int16_t value = 0;
            try {
                value = spirit.ReadValue(0, 5);
            } catch (const LinkError &e) {
                std::printf("  the poll failed: %s\n", qPrintable(e.message()));
            }
            const double ms = double(clock.nsecsElapsed()) / 1e6;
            std::printf("blackout of %d ms as a poll of variable 5 starts: %d after %.0f ms; %.0f ms beyond the "
                        "blackout and a clean poll (target 1500 or less)\n",
                        blackoutMs, value, ms, ms - cleanPollMs - blackoutMs);
        }
        // A dead link: the RCX stops answering; the upload fails with its message.
        rig.setRcxOff(true);
        clock.restart();
        try {
            spirit.UploadRecords(1, 50);
            std::printf("dead link: the upload passed?\n");
        } catch (const LinkError &e) {
            std::printf("dead link (RCX silent): the upload fails after %.1f s: %s\n",
                        double(clock.nsecsElapsed()) / 1e9, qPrintable(e.message()));
        }
        rig.setRcxOff(false);
        clock.restart();
        try {
            spirit.ReadValue(0, 5);
            rig.setRcxOff(true);
            clock.restart();
            spirit.ReadValue(0, 5);
        } catch (const LinkError &e) {
            std::printf("dead link (RCX silent): a poll fails after %.1f s: %s\n", double(clock.nsecsElapsed()) / 1e9,
                        qPrintable(e.message()));
        }
        rig.setRcxOff(false);
        spirit.WriteVariable(5, 2, 0);
    } catch (const LinkError &e) {
        std::fprintf(stderr, "bench_link: %s\n", qPrintable(e.message()));
        return 1;
    }
    spirit.CloseLink();
    rig.stop();
    return 0;
}

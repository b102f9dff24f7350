// The loss model without a port: uploads over a simulated path that loses bytes at a steady
// rate, told every try the way the link tells it.

#include "link/LossModel.h"

#include <QTest>

#include <algorithm>
#include <random>

namespace {

// A 30 ms quiet gap and 12 ms of RCX turnaround, at 11 bits a byte and 2400 baud.
constexpr double GapBytes = 42 / (11000.0 / 2400);

// Loses each byte with the same chance; seeded, so every run sees the same losses.
struct LossyPath {
    double lossRate = 0;
    std::mt19937 random{1};

    bool carries(std::size_t bytes)
    {
        bool whole = true;
        for (std::size_t i = 0; i < bytes; ++i)
            whole = random() >= lossRate * 4294967296.0 && whole;
        return whole;
    }
};

struct Figures {
    int records = 0; // that came through
    int pieces = 0;  // that came through
};

// Uploads `count` records as the link does: a piece of several records is asked once, a
// single record until it comes through.
Figures upload(LossModel &model, LossyPath &path, int count)
{
    Figures f;
    for (LossModel::Upload upload(model, count); !upload.finished();) {
        const int n = upload.nextPiece();
        const std::size_t bytes = LossModel::UploadRequestBytes + LossModel::uploadReplyBytes(n);
        const bool ok = path.carries(bytes);
        model.noteTry(ok, bytes);
        if (ok) {
            upload.pieceDone(n);
            f.records += n;
            ++f.pieces;
        } else if (n > 1) {
            upload.pieceFailed(n);
        }
    }
    return f;
}

} // namespace

class TestLoss : public QObject {
    Q_OBJECT

private slots:
    void steadyLossKeepsTheSplitsBounded_data();
    void steadyLossKeepsTheSplitsBounded();
    void pieceSizeFollowsTheLossSeen();
    void blockSizeFollowsTheLossSeen();
};

void TestLoss::steadyLossKeepsTheSplitsBounded_data()
{
    QTest::addColumn<double>("lossRate"); // of bytes

    QTest::newRow("clean") << 0.0;
    QTest::newRow("0.2 %") << 0.002;
    QTest::newRow("0.5 %") << 0.005;
    QTest::newRow("1 %") << 0.01;
    QTest::newRow("2 %") << 0.02;
}

// A thousand records in chunks of fifty, as a scan asks them. Were every piece after one that
// came through a whole chunk again, most would fail at 1 % and beyond; sized for the loss,
// about as many fail as come through at worst.
void TestLoss::steadyLossKeepsTheSplitsBounded()
{
    QFETCH(double, lossRate);

    LossModel model(GapBytes);
    LossyPath path{lossRate};
    Figures total;
    for (int chunk = 0; chunk < 20; ++chunk) {
        const Figures f = upload(model, path, 50);
        QCOMPARE(f.records, 50);
        total.pieces += f.pieces;
    }
    QVERIFY2(4 * model.splits() <= 5 * total.pieces,
             qPrintable(QStringLiteral("%1 pieces given up, %2 came through").arg(model.splits()).arg(total.pieces)));
    if (lossRate == 0) {
        QCOMPARE(model.splits(), 0);
        QCOMPARE(total.pieces, 20);
        return;
    }
    // What the model believes is near the loss the path has.
    QVERIFY2(model.lossEstimate() > lossRate / 2 && model.lossEstimate() < lossRate * 2,
             qPrintable(QString::number(model.lossEstimate())));
}

void TestLoss::pieceSizeFollowsTheLossSeen()
{
    LossModel model(GapBytes);
    QCOMPARE(model.pieceSize(), LossModel::MaxEntriesPerUpload);

    LossyPath path{0.01};
    upload(model, path, 500);
    const int lossy = model.pieceSize();
    QVERIFY2(lossy < LossModel::MaxEntriesPerUpload / 2, qPrintable(QString::number(lossy)));

    // Within an upload: a failed piece halves the next; one that came through leaves the
    // next to the loss seen, not to a whole chunk.
    LossModel::Upload chunk(model, 50);
    QCOMPARE(chunk.nextPiece(), lossy);
    chunk.pieceFailed(lossy);
    QCOMPARE(chunk.nextPiece(), std::max(1, lossy / 2));
    chunk.pieceDone(chunk.nextPiece());
    QCOMPARE(chunk.nextPiece(), model.pieceSize());
    QVERIFY(chunk.nextPiece() < LossModel::MaxEntriesPerUpload);

    // A clean path: back to whole chunks within some thirty of them, and there it stays.
    path.lossRate = 0;
    int records = 0;
    while (model.pieceSize() < LossModel::MaxEntriesPerUpload && records < 1500)
        records += upload(model, path, 50).records;
    QCOMPARE(model.pieceSize(), LossModel::MaxEntriesPerUpload);
    QCOMPARE(upload(model, path, 50).pieces, 1);

    model.reset(); // a link opened afresh
    QCOMPARE(model.lossEstimate(), 0.0);
    QCOMPARE(model.splits(), 0);
}

// Download blocks: full 200 bytes on a clean path, a size that costs least at 1 % loss (a
// 200-byte block would then rarely come through), and back to full blocks once it is clean.
void TestLoss::blockSizeFollowsTheLossSeen()
{
    LossModel model(GapBytes);
    QCOMPARE(model.blockSize(200), 200);
    QCOMPARE(model.blockSize(37), 37);

    LossyPath path{0.01};
    auto send = [&](int blocks) {
        for (int i = 0; i < blocks; ++i) {
            const int n = model.blockSize(200);
            const std::size_t bytes = LossModel::blockRequestBytes(n) + LossModel::BlockReplyBytes;
            while (true) {
                const bool ok = path.carries(bytes);
                model.noteTry(ok, bytes);
                if (ok)
                    break;
            }
        }
    };
    send(100);
    const int lossy = model.blockSize(200);
    QVERIFY2(lossy >= 10 && lossy <= 60, qPrintable(QString::number(lossy)));

    path.lossRate = 0;
    int blocks = 0;
    while (model.blockSize(200) < 200 && blocks < 200) {
        send(1);
        ++blocks;
    }
    QCOMPARE(model.blockSize(200), 200);
    QVERIFY2(blocks < 100, qPrintable(QString::number(blocks)));
}

QTEST_APPLESS_MAIN(TestLoss)
#include "test_loss.moc"

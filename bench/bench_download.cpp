// Downloads at the real wire pace (2400 baud, 8O1) against the simulated rig: a firmware
// image (16 KB unless told otherwise) into an RCX with only its ROM, then the scanning
// program. Each time is divided by its wire time: the time the bytes Trellum sent and got
// need on the wire (so the ratio is what the gaps between messages cost), and beside it the
// wire time of the same data in full blocks of 200 bytes. Then nqc's time for the same
// downloads on the same rig, when nqc is installed. With --loss, bytes are lost both ways at
// that rate; the rig confirms every block's checksum and the image's. Prints, asserts nothing.
//
//   bench_download [--firmware-bytes N] [--loss RATE] [--program P.rcx] [--source P.nqc] [--no-nqc]

#include "BenchRig.h"
#include "link/Downloader.h"
#include "link/SerialLink.h"
#include "link/codec/ProgramImage.h"
#include "support/TestPorts.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <cstdio>
#include <random>

namespace {

struct Args {
    int firmwareBytes = 16384;
    double loss = 0;
    QString program = QStringLiteral(TRELLUM_SOURCE_DIR "/rcx/scan.rcx");
    QString source = QStringLiteral(TRELLUM_SOURCE_DIR "/rcx/scan.nqc");
    bool nqc = true;
};

Args parse(int argc, char **argv)
{
    Args a;
    a.firmwareBytes = bench::numberOption(argc, argv, "--firmware-bytes", a.firmwareBytes);
    a.loss = bench::doubleOption(argc, argv, "--loss", a.loss);
    a.program = bench::textOption(argc, argv, "--program", a.program);
    a.source = bench::textOption(argc, argv, "--source", a.source);
    a.nqc = !bench::flag(argc, argv, "--no-nqc");
    return a;
}

QByteArray sRecords(const rcx::FirmwareImage &image)
{
    QByteArray text = "S00600004844521B\n";
    for (std::size_t at = 0; at < image.data.size(); at += 32) {
        QByteArray raw;
        const std::size_t n = std::min<std::size_t>(32, image.data.size() - at);
        const unsigned address = image.start + unsigned(at);
        raw.append(char(n + 3));
        raw.append(char(address >> 8));
        raw.append(char(address & 0xFF));
        raw.append(reinterpret_cast<const char *>(image.data.data() + at), qsizetype(n));
        unsigned sum = 0;
        for (char c : raw)
            sum += std::uint8_t(c);
        raw.append(char(~sum));
        text += "S1" + raw.toHex().toUpper() + "\n";
    }
    return text + "S90380007C\n"; // nqc wants the start address here
}

struct Figures {
    double ms = 0;
    double wireMs = 0;
    bool ok = false;
    QString error;
};

template <typename Run>
Figures timed(rig::Rig &rig, SerialLink &link, Run run)
{
    Figures f;
    const long from = rig.bytesFromPc(), to = rig.bytesToPc();
    QElapsedTimer clock;
    clock.start();
    try {
        if (!link.OpenLink())
            throw DownloadError(DownloadError::Kind::Link, link.lastFailure(), false);
        Downloader d(link);
        run(d);
        f.ok = true;
    } catch (const DownloadError &e) {
        f.error = e.message();
    }
    f.ms = double(clock.nsecsElapsed()) / 1e6;
    link.CloseLink();
    // A serial tower's echo is among the bytes to the PC, and overlaps the request on the air.
    const long fromPc = rig.bytesFromPc() - from, toPc = rig.bytesToPc() - to;
    f.wireMs = double(toPc >= fromPc ? toPc : fromPc + toPc) * SerialLink::ByteMs;
    return f;
}

double nqcMs(const QString &nqc, const QString &device, const QStringList &args, QString *output)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    QElapsedTimer clock;
    clock.start();
    process.start(nqc, QStringList{"-S" + device} + args);
    if (!process.waitForFinished(30 * 60 * 1000) || process.exitCode() != 0) {
        *output = QString::fromLocal8Bit(process.readAll()).trimmed();
        return -1;
    }
    return double(clock.nsecsElapsed()) / 1e6;
}

void print(const char *what, const Figures &f, double fullBlockWireMs)
{
    if (!f.ok) {
        std::printf("%-22s Trellum failed after %.0f ms: %s\n", what, f.ms, qPrintable(f.error));
        return;
    }
    std::printf("%-22s Trellum %8.0f ms; its bytes' wire time %8.0f ms, ratio %.3f; full-block wire time %8.0f ms, "
                "ratio %.3f\n",
                what, f.ms, f.wireMs, f.ms / f.wireMs, fullBlockWireMs, f.ms / fullBlockWireMs);
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const Args args = parse(argc, argv);
    const bench::PrivateHomes homes;

    rig::Options o;
    o.wire = rig::Wire::Real;
    o.firmware = false;
    o.lossRate = args.loss;
    o.requestLossRate = args.loss;
    const std::unique_ptr<rig::Rig> rcx = bench::startRig(o, homes.config.path(), "bench_download");
    rig::Rig &rig = *rcx;
    TestPorts ports;
    ports.set(1, QString::fromStdString(rig.linkPath()), TowerKind::Serial);
    SerialLink link(ports.lookup());
    link.setPortNumber(1);

    rcx::FirmwareImage firmware;
    firmware.start = 0x8000;
    std::mt19937 random(7);
    for (int i = 0; i < args.firmwareBytes; ++i)
        firmware.data.push_back(std::uint8_t(random()));
    QFile programFile(args.program);
    std::optional<rcx::ProgramImage> program;
    if (programFile.open(QIODevice::ReadOnly)) {
        const QByteArray bytes = programFile.read(qint64(rcx::MaxProgramFileBytes) + 1);
        rcx::ProgramRead read = rcx::readProgramImage(
            std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t *>(bytes.constData()), std::size_t(bytes.size())));
        if (read.ok)
            program = read.image;
        else
            std::fprintf(stderr, "bench_download: %s: %s\n", qPrintable(args.program), read.error.c_str());
    } else {
        std::fprintf(stderr, "bench_download: no program image at %s (--program)\n", qPrintable(args.program));
    }

    std::printf("bench_download: rig at 2400 baud (%.2f ms a byte), serial tower, loss %.3g each way\n",
                SerialLink::ByteMs, args.loss);
    const Figures fw = timed(rig, link, [&](Downloader &d) { d.downloadFirmware(firmware); });
    print(qPrintable(QStringLiteral("firmware %1 bytes").arg(firmware.data.size())), fw,
          Downloader::wireMs(firmware.data.size(), 1));
    std::printf("  the rig has firmware: %s\n", rig.hasFirmware() ? "yes" : "no");
    if (program) {
        const Figures pg = timed(rig, link, [&](Downloader &d) { d.downloadProgram(*program, 0, true); });
        print(qPrintable(QStringLiteral("program %1 bytes").arg(program->codeBytes())), pg,
              Downloader::wireMs(program->codeBytes(), int(program->chunks.size())));
        std::printf("  the rig runs it: %s\n", rig.programRunning() ? "yes" : "no");
    }

    const QString nqc = QStandardPaths::findExecutable(QStringLiteral("nqc"));
    if (!args.nqc || nqc.isEmpty()) {
        std::printf("nqc: %s\n", args.nqc ? "not installed" : "not asked for");
        return 0;
    }
    const QString device = QString::fromStdString(rig.linkPath());
    QFile file(homes.config.filePath(QStringLiteral("firm.srec")));
    file.open(QIODevice::WriteOnly);
    file.write(sRecords(firmware));
    file.close();
    QString output;
    const double nqcFirmware = nqcMs(nqc, device, {"-firmware", file.fileName()}, &output);
    if (nqcFirmware < 0)
        std::printf("nqc firmware: failed: %s\n", qPrintable(output));
    else
        std::printf("%-22s nqc     %8.0f ms (Trellum's time is %.3f of it)\n", "firmware", nqcFirmware, fw.ms / nqcFirmware);
    if (QFile::exists(args.source)) {
        const double nqcProgram = nqcMs(nqc, device, {"-TRCX2", "-d", args.source, "-run"}, &output);
        if (nqcProgram < 0)
            std::printf("nqc program: failed: %s\n", qPrintable(output));
        else
            std::printf("%-22s nqc     %8.0f ms\n", "program", nqcProgram);
    } else {
        std::printf("nqc program: no source at %s (--source)\n", qPrintable(args.source));
    }
    return 0;
}

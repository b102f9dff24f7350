#include "files/ScanFiles.h"

#include "picture/PictureArea.h"
#include "picture/ScanDocument.h"
#include "picture/WholeScan.h"

#include <QBuffer>
#include <QDir>
#include <QFileInfo>
#include <QFile>
#include <QImage>
#include <QImageWriter>
#include <QSaveFile>
#include <QStorageInfo>

#include <cstring>
#include <memory>

#ifdef Q_OS_UNIX
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace scanfiles {

namespace {

QString shown(const QString &path)
{
    return QDir::toNativeSeparators(path);
}

#ifdef Q_OS_UNIX
QString kindOf(mode_t mode)
{
    if (S_ISDIR(mode))
        return QStringLiteral("a folder");
    if (S_ISFIFO(mode))
        return QStringLiteral("a named pipe (FIFO)");
    if (S_ISCHR(mode) || S_ISBLK(mode))
        return QStringLiteral("a device");
    if (S_ISSOCK(mode))
        return QStringLiteral("a socket");
    return QStringLiteral("not a regular file");
}
#endif

FileOutcome failed(const QString &message)
{
    return FileOutcome{false, message};
}

// A short write (the disk filled up midway) sets no error; the retry of the rest does,
// and that one carries the system's reason.
bool writeAll(QIODevice &file, const char *data, qint64 size)
{
    while (size > 0) {
        const qint64 written = file.write(data, size);
        if (written <= 0)
            return false;
        data += written;
        size -= written;
    }
    return true;
}

QString reasonOf(const QSaveFile &file)
{
    return file.error() != QFileDevice::NoError ? file.errorString()
                                                : QStringLiteral("the data was not written completely");
}

// Collects lines and hands them to the file in large pieces.
class LineWriter {
public:
    explicit LineWriter(QIODevice &file) : m_file(file), m_buffer(new char[Capacity]) {}

    bool add(double value)
    {
        if (m_used + scanformat::MaxLineLength > Capacity && !flush())
            return false;
        m_used += scanformat::formatLine(value, m_buffer.get() + m_used);
        return true;
    }

    bool flush()
    {
        const bool ok = writeAll(m_file, m_buffer.get(), qint64(m_used));
        m_used = 0;
        return ok;
    }

private:
    static constexpr std::size_t Capacity = 1 << 16;
    QIODevice &m_file;
    std::unique_ptr<char[]> m_buffer;
    std::size_t m_used = 0;
};

// A folder that refuses new files (another user's, a shared one) may still hold a file that
// we may write. QSaveFile's temporary file cannot be made beside it; the file is then
// written in place, which cannot be undone, so its whole new content is made first.
bool replacedInPlace(const QString &path)
{
#ifdef Q_OS_UNIX
    const QFileInfo info(path);
    return info.isFile() && ::access(QFile::encodeName(info.absolutePath()).constData(), W_OK | X_OK) != 0
        && ::access(QFile::encodeName(path).constData(), W_OK) == 0;
#else
    Q_UNUSED(path);
    return false;
#endif
}

// `failure` takes the file and the reason. The disk's room is looked at first, so that the
// old content is not given up for a write that cannot end.
FileOutcome writeInPlace(const QString &path, const QByteArray &bytes, const QString &failure)
{
    const QFileInfo info(path);
    const QStorageInfo disk(info.absolutePath());
    if (disk.isValid() && bytes.size() > info.size() && disk.bytesAvailable() < bytes.size() - info.size())
        return failed(failure.arg(shown(path), QStringLiteral("the disk is full"))
                      + QStringLiteral(" The file is as it was."));
    QSaveFile file(path);
    file.setDirectWriteFallback(true);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Unbuffered))
        return failed(failure.arg(shown(path), file.errorString()) + QStringLiteral(" The file is as it was."));
    if (!writeAll(file, bytes.constData(), bytes.size()) || !file.commit())
        return failed(failure.arg(shown(path), reasonOf(file))
                      + QStringLiteral(" The file was being written in place and may now be incomplete."));
    return FileOutcome{true, {}};
}

} // namespace

FileOutcome saveScan(const ScanDocument &doc, const QString &path,
                     const std::function<void()> &afterSample)
{
    const bool inPlace = replacedInPlace(path);
    QSaveFile file(path);
    QByteArray whole; // in place: the whole content, written once it is complete
    QBuffer held(&whole);
    if (inPlace)
        held.open(QIODevice::WriteOnly);
    else if (!file.open(QIODevice::WriteOnly | QIODevice::Unbuffered))
        return failed(QStringLiteral("Could not save the scan to %1: %2.")
                          .arg(shown(path), file.errorString()));
    const auto writeFailed = [&] {
        const QString reason = reasonOf(file);
        file.cancelWriting();
        return failed(QStringLiteral("Could not write the scan to %1: %2. The file is as it was.")
                          .arg(shown(path), reason));
    };
    const auto abandoned = [&] {
        file.cancelWriting();
        return FileOutcome{false,
                           QStringLiteral("The scan was replaced while it was being saved, so it "
                                          "was not saved; %1 is as it was.")
                               .arg(shown(path))};
    };

    const auto generation = doc.generation();
    LineWriter writer(inPlace ? static_cast<QIODevice &>(held) : file);
    writer.add(doc.minLevel());
    writer.add(doc.maxLevel());
    writer.add(doc.minRowWidth());
    const std::size_t count = doc.samples().size();
    for (std::size_t i = 0; i < count; ++i) {
        if (doc.generation() != generation || i >= doc.samples().size())
            return abandoned();
        if (!writer.add(doc.samples()[i]))
            return writeFailed();
        if (afterSample)
            afterSample();
    }
    // A list replaced during the last yield is no longer the one written: reporting success
    // would mark the new, unsaved document as saved.
    if (doc.generation() != generation)
        return abandoned();
    if (!writer.flush())
        return writeFailed();
    if (inPlace)
        return writeInPlace(path, whole, QStringLiteral("Could not write the scan to %1: %2."));
    if (!file.commit())
        return failed(QStringLiteral("Could not write the scan to %1: %2. The file is as it was.")
                          .arg(shown(path), reasonOf(file)));
    return FileOutcome{true, {}};
}

LoadOutcome loadScan(const QString &path)
{
    LoadOutcome outcome;
    QFile file(path);
    QString notAFile;
#ifdef Q_OS_UNIX
    // A FIFO would block the open or the first read until someone writes into it, a device
    // may never end: only a regular file is read. The open does not wait (O_NONBLOCK), and
    // what it opened is checked before a single byte is read.
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    struct stat st {};
    if (fd >= 0 && ::fstat(fd, &st) == 0 && !S_ISREG(st.st_mode))
        notAFile = kindOf(st.st_mode);
    else if (fd < 0 && ::stat(QFile::encodeName(path).constData(), &st) == 0 && !S_ISREG(st.st_mode))
        notAFile = kindOf(st.st_mode); // a socket cannot even be opened
    if (fd >= 0 && notAFile.isEmpty()) {
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
        if (!file.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
            ::close(fd);
            outcome.message = QStringLiteral("Could not open %1: %2.").arg(shown(path), file.errorString());
            return outcome;
        }
    } else if (fd >= 0) {
        ::close(fd);
    }
#else
    if (const QFileInfo info(path); info.exists() && !info.isFile())
        notAFile = info.isDir() ? QStringLiteral("a folder") : QStringLiteral("not a regular file");
#endif
    if (!notAFile.isEmpty()) {
        outcome.message = QStringLiteral("Could not open %1: it is %2, not a scan file. Nothing was loaded.")
                              .arg(shown(path), notAFile);
        return outcome;
    }
    if (!file.isOpen() && !file.open(QIODevice::ReadOnly)) {
        outcome.message = QStringLiteral("Could not open %1: %2.").arg(shown(path), file.errorString());
        return outcome;
    }
    scanformat::ScanReader reader;
    std::string piece(std::size_t(1) << 16, '\0');
    for (;;) {
        const qint64 got = file.read(piece.data(), qint64(piece.size()));
        if (got < 0) {
            outcome.message =
                QStringLiteral("Could not read %1: %2.").arg(shown(path), file.errorString());
            return outcome;
        }
        if (got == 0)
            break;
        if (!reader.feed(std::string_view(piece.data(), std::size_t(got))))
            break;
    }
    if (!reader.finish()) {
        outcome.message = QStringLiteral("%1 is not a Trellum picture file (%2). Nothing was loaded.")
                              .arg(shown(path), QString::fromStdString(reader.fault().text()));
        return outcome;
    }
    outcome.ok = true;
    outcome.data = reader.take();
    return outcome;
}

void replaceDocument(ScanDocument &doc, scanformat::ScanData &&data)
{
    doc.replace(data.minLevel, data.maxLevel, data.minRowWidth, std::move(data.samples));
    data.samples.clear();
}

FileOutcome exportBitmap(const PictureArea &picture, const QString &path)
{
    return writeImage(picture.image(), path, QByteArrayLiteral("bmp"));
}

FileOutcome writeImage(const QImage &image, const QString &path, const QByteArray &format)
{
    // Encoded in memory first, so that a failed write has one clear reason.
    QByteArray bytes;
    {
        QBuffer buffer(&bytes);
        buffer.open(QIODevice::WriteOnly);
        QImageWriter writer(&buffer, format);
        if (!writer.write(image))
            return failed(QStringLiteral("Could not export the picture to %1: %2.")
                              .arg(shown(path), writer.errorString()));
    }
    if (replacedInPlace(path))
        return writeInPlace(path, bytes, QStringLiteral("Could not export the picture to %1: %2."));
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Unbuffered))
        return failed(QStringLiteral("Could not export the picture to %1: %2.")
                          .arg(shown(path), file.errorString()));
    if (!writeAll(file, bytes.constData(), bytes.size()) || !file.commit()) {
        const QString reason = reasonOf(file);
        file.cancelWriting();
        return failed(QStringLiteral("Could not export the picture to %1: %2. The file is as it was.")
                          .arg(shown(path), reason));
    }
    return FileOutcome{true, {}};
}

QByteArray pictureFormatFor(const QString &path)
{
    const QString suffix = QFileInfo(path).suffix().toLower();
    if (suffix == QLatin1String("png") || suffix == QLatin1String("pgm") || suffix == QLatin1String("bmp"))
        return suffix.toLatin1();
    if (suffix == QLatin1String("tif") || suffix == QLatin1String("tiff"))
        return QByteArrayLiteral("tiff");
    return {};
}

FileOutcome savePicture(const QImage &wholeScan, const QString &path)
{
    const QByteArray format = pictureFormatFor(path);
    if (format.isEmpty())
        return failed(QStringLiteral("Could not export the picture to %1: a picture's name must end in "
                                     ".png, .tif, .tiff, .pgm or .bmp.")
                          .arg(shown(path)));
    if (wholeScan.isNull())
        return failed(QStringLiteral("Could not export the picture to %1: there is nothing to draw "
                                     "(no level, or every level left out by the display options).")
                          .arg(shown(path)));
    if (format != "bmp")
        return writeImage(wholeScan, path, format);
    // Qt's bitmap writer keeps 8 bits a pixel only for a palette image: give it a gray one.
    QImage indexed(wholeScan.size(), QImage::Format_Indexed8);
    if (indexed.isNull())
        return failed(QStringLiteral("Could not export the picture to %1: not enough memory for a "
                                     "picture of %2 x %3 pixels.")
                          .arg(shown(path))
                          .arg(wholeScan.width())
                          .arg(wholeScan.height()));
    QList<QRgb> grays(256);
    for (int i = 0; i < 256; ++i)
        grays[i] = qRgb(i, i, i);
    indexed.setColorTable(grays);
    const QImage gray = wholeScan.convertToFormat(QImage::Format_Grayscale8);
    for (int y = 0; y < gray.height(); ++y)
        std::memcpy(indexed.scanLine(y), gray.constScanLine(y), std::size_t(gray.width()));
    return writeImage(indexed, path, format);
}

FileOutcome exportWholeScan(const QString &scanPath, const QString &picturePath,
                            const replay::Options &options)
{
    // A name that gives no format fails before the scan file is read.
    if (pictureFormatFor(picturePath).isEmpty())
        return savePicture({}, picturePath);
    LoadOutcome loaded = loadScan(scanPath);
    if (!loaded.ok)
        return failed(loaded.message);
    ScanDocument doc;
    replaceDocument(doc, std::move(loaded.data));
    WholeScanPicture picture;
    picture.update(doc, options);
    const QImage image = picture.image();
    if (picture.tooLarge() || (image.isNull() && !picture.isEmpty()))
        return failed(QStringLiteral("Could not export the picture to %1: not enough memory for the "
                                     "whole scan.")
                          .arg(shown(picturePath)));
    return savePicture(image, picturePath);
}

} // namespace scanfiles

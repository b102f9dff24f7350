#pragma once
// Save Scan, Load Scan and Export to BMP on disk, for the window's handlers.
//
// Every failure comes back as a message that says what failed, why, and names the file;
// nothing fails silently. Writing goes through QSaveFile: a file is replaced only once the
// new content is complete, so a failed or abandoned write leaves the old file whole. Where
// the folder takes no new file but the file itself may be written, it is written in place,
// once the whole content is ready and the disk has room for it.

#include "format/ScanFormat.h"
#include "picture/Replay.h"

#include <QByteArray>
#include <QString>
#include <functional>

class PictureArea;
class QImage;
class ScanDocument;

namespace scanfiles {

struct FileOutcome {
    bool ok = false;
    QString message; // empty when ok
};

// Writes the three statistics and every sample. The count is taken once; afterSample runs
// after each sample is written (the window passes its yield). If the document's generation
// changes meanwhile (Start or Load Scan during a yield), the save is abandoned: nothing is
// written, the old file stays, and the outcome says so.
FileOutcome saveScan(const ScanDocument &doc, const QString &path,
                     const std::function<void()> &afterSample = {});

struct LoadOutcome {
    bool ok = false;
    QString message;          // empty when ok
    scanformat::ScanData data; // the file's content when ok; empty otherwise
};

// Reads and checks the whole file before anything is returned; a faulty file gives a
// message naming its line and no data, so the caller's document stays untouched.
LoadOutcome loadScan(const QString &path);

// Load Scan's replace: cursor to 0, 0, the file's statistics, its samples as the list
// (moved, not copied), and a new generation for any walk that yielded into this.
void replaceDocument(ScanDocument &doc, scanformat::ScanData &&data);

// Writes the picture area's kept image as a Windows bitmap (whatever the extension),
// replacing the file. Empty message when ok.
FileOutcome exportBitmap(const PictureArea &picture, const QString &path);

// Writes an image with Qt's writer for `format` ("bmp", "png", ...), replacing the file
// only once the whole image is written. The one path behind every picture the program
// writes, with its failure messages.
FileOutcome writeImage(const QImage &image, const QString &path, const QByteArray &format);

// The format a whole-scan picture is written in, from the name's extension (any case):
// "png", "tiff" (.tif, .tiff), "pgm" or "bmp"; empty for any other name.
QByteArray pictureFormatFor(const QString &path);

// Writes a whole-scan picture (8-bit gray, Format_Grayscale8) in the format that the
// name's extension gives, 8-bit gray in each. An empty picture, or a name whose extension
// gives no format, fails with a message and leaves any file of that name as it was.
FileOutcome savePicture(const QImage &wholeScan, const QString &path);

// The command line's export: reads the scan file exactly as Load Scan does (same checks,
// same message), draws the whole scan with the options and saves it as savePicture does.
// Needs no window system.
FileOutcome exportWholeScan(const QString &scanPath, const QString &picturePath,
                            const replay::Options &options);

} // namespace scanfiles

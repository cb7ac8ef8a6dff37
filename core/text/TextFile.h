#pragma once

#include <QByteArray>
#include <QString>
#include <QStringConverter>
#include <QStringList>

#include <optional>

// The line-oriented text files the updater reads and writes (settings, version.txt, the
// manifest copy). Reading accepts UTF-8 and UTF-16 byte-order marks and falls back to the
// system's 8-bit code page; lines end at CR LF, CR or LF; a NUL ends the text. Writing ends
// every line with CR LF and adds no byte-order mark.
namespace TextFile {

QStringList decode(const QByteArray &bytes,
                   QStringConverter::Encoding codePage = QStringConverter::System);
QStringList splitLines(QStringView text);

// Text the code page cannot carry would come back as question marks, so such a file is
// written as UTF-8 with a byte-order mark instead, which the reader accepts.
QByteArray encode(const QStringList &lines,
                  QStringConverter::Encoding codePage = QStringConverter::System);

// These throw Exception with "Cannot open file" / "Cannot create file", the quoted path and the
// system's reason. Saving replaces the file only once the new content is complete, and returns
// once the new file is on disk.
QStringList load(const QString &path);
void save(const QString &path, const QStringList &lines);
void saveBytes(const QString &path, const QByteArray &bytes);
// For a file that lives for seconds: written in place and never synced, so nothing waits for
// the disk to flush what other programs wrote.
void saveScratch(const QString &path, const QByteArray &bytes);

struct NameValue
{
    QString name;  // everything before the first "=", empty when there is none
    QString value; // everything after it
};
NameValue splitNameValue(const QString &line);

// The values of every line whose name is exactly `name`, in file order.
QStringList valuesNamed(const QStringList &lines, const QString &name);

// A number written as plain decimal digits (no sign, no spaces) that fits in 64 bits;
// std::nullopt for anything else.
std::optional<qint64> decimalValue(QStringView text);

} // namespace TextFile

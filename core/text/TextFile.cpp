/*
 * Converts between raw bytes and lists of lines, and moves those bytes to and from disk. Loading
 * reads the whole file, picks an encoding by its byte-order mark, cuts the text at the first NUL
 * and splits it. Saving encodes the lines and replaces the file through a temporary one, while
 * scratch files are written in place. The name and number helpers work on lines already split and
 * keep no state.
 */
#include "core/text/TextFile.h"

#include "core/fs/Durability.h"
#include "core/fs/FileFailure.h"

#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include <algorithm>

using namespace Qt::StringLiterals;

namespace TextFile {

namespace {

struct ByteOrderMark
{
    QByteArrayView bytes;
    QStringConverter::Encoding encoding;
};

constexpr ByteOrderMark byteOrderMarks[] = {
    {"\xEF\xBB\xBF", QStringConverter::Utf8},
    {"\xFF\xFE", QStringConverter::Utf16LE},
    {"\xFE\xFF", QStringConverter::Utf16BE},
};

} // namespace

QStringList decode(const QByteArray &bytes, QStringConverter::Encoding codePage)
{
    QByteArrayView body = bytes;
    QStringConverter::Encoding encoding = codePage;
    for (const ByteOrderMark &mark : byteOrderMarks) {
        if (body.startsWith(mark.bytes)) {
            // The mark is cut off here, so it does not become part of the first line.
            body = body.sliced(mark.bytes.size());
            encoding = mark.encoding;
            break;
        }
    }
    QStringDecoder decoder(encoding, QStringDecoder::Flag::Stateless);
    const QString text = decoder.decode(body);
    const qsizetype nul = text.indexOf(QChar(u'\0'));
    return splitLines(nul < 0 ? QStringView(text) : QStringView(text).first(nul));
}

QStringList splitLines(QStringView text)
{
    QStringList lines;
    qsizetype start = 0;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text[i];
        if (c != u'\r' && c != u'\n')
            continue;
        lines.append(text.sliced(start, i - start).toString());
        // CR LF is one line end, so its LF must not start another line: "a\r\n\nb" gives "a", ""
        // and "b".
        if (c == u'\r' && i + 1 < text.size() && text[i + 1] == u'\n')
            ++i;
        start = i + 1;
    }
    // Text that ends with a line end adds no empty last line: "a\n" gives one line, "a\n\n" gives
    // two.
    if (start < text.size())
        lines.append(text.sliced(start).toString());
    return lines;
}

QByteArray encode(const QStringList &lines, QStringConverter::Encoding codePage)
{
    QString text;
    for (const QString &line : lines)
        text += line + u"\r\n"_s;

    QStringEncoder encoder(codePage);
    const QByteArray bytes = encoder.encode(text);
    // Decoding the bytes again also catches a character that was replaced without the encoder
    // reporting an error.
    if (!encoder.hasError() && QStringDecoder(codePage).decode(bytes) == text)
        return bytes;
    return QByteArray("\xEF\xBB\xBF") + text.toUtf8();
}

QStringList load(const QString &path)
{
    QFile file(path);
    QByteArray bytes;
    if (file.open(QIODevice::ReadOnly))
        bytes = file.readAll();
    // readAll has no failure result of its own, so a read that broke off shows only in error().
    if (!file.isOpen() || file.error() != QFileDevice::NoError)
        throw FileFailure::of(FileFailure::Action::Open, file, path);
    return decode(bytes);
}

void save(const QString &path, const QStringList &lines)
{
    saveBytes(path, encode(lines));
}

void saveBytes(const QString &path, const QByteArray &bytes)
{
    QSaveFile file(path);
    // Until commit succeeds the old file stays in place; a throw before that discards the
    // temporary one.
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) < 0 || !file.commit())
        throw FileFailure::of(FileFailure::Action::Create, file, path);
    // The commit put the data on disk before renaming; the rename itself is only in the folder.
    if (const std::optional<FileFailure> unsynced = Durability::syncFolder(QFileInfo(path).absolutePath()))
        throw unsynced->retold(FileFailure::Action::Create, path);
}

void saveScratch(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    const bool opened = file.open(QIODevice::WriteOnly);
    // write may only fill QFile's buffer, so a full disk can first show at the flush.
    if (!opened || file.write(bytes) < 0 || !file.flush()) {
        // Taken before remove(), which resets the file's error.
        const QString reason = file.errorString();
        if (opened)
            file.remove(); // a cut file must not be read as the whole
        throw FileFailure::ofText(FileFailure::Action::Create, path, reason);
    }
}

NameValue splitNameValue(const QString &line)
{
    // Nothing is trimmed and later equals signs stay in the value: "A =b=c" gives "A " and "b=c".
    const qsizetype equals = line.indexOf(u'=');
    if (equals < 0)
        return {QString(), QString()};
    return {line.first(equals), line.sliced(equals + 1)};
}

QStringList valuesNamed(const QStringList &lines, const QString &name)
{
    QStringList values;
    for (const QString &line : lines) {
        NameValue pair = splitNameValue(line);
        // A line without "=" has an empty name, so asking for an empty name also returns an empty
        // value for each such line.
        if (pair.name == name)
            values.append(std::move(pair.value));
    }
    return values;
}

std::optional<qint64> decimalValue(QStringView text)
{
    // toLongLong alone would also take a sign or surrounding blanks; `fits` covers overflow, as in
    // 9223372036854775808.
    const bool digitsOnly = !text.isEmpty() && std::all_of(text.begin(), text.end(), [](QChar c) {
        return c >= u'0' && c <= u'9';
    });
    bool fits = false;
    const qint64 value = text.toLongLong(&fits);
    if (!digitsOnly || !fits)
        return std::nullopt;
    return value;
}

} // namespace TextFile

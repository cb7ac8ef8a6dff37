#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

#include <utility>

// What a download's part file ("<target>.part") holds, in the record beside it
// ("<target>.part.info"): where the file comes from, what identifies it, and, for a download
// from several places, the ranges that have arrived. Lines of "Key=value":
//   Url=          the file's address (always there)
//   Source=       the address the validators belong to, when not Url's
//   ETag=, LastModified=   that address's validators, for If-Range
//   Sha256=, Size=         the complete file's, when known
//   Segmented=yes, Done=first-end ...   a download from several places: the ranges [first, end)
//                 written so far; without them the part's length is what arrived
// Unknown keys are skipped, so a record of a later updater still reads.
struct PartRecord
{
    using Range = std::pair<qint64, qint64>;

    QString url;
    QString source;
    QString etag;
    QString lastModified;
    QString sha256; // hex, lower case; empty when unknown
    qint64 size = -1;
    bool segmented = false;
    QList<Range> done; // sorted, merged

    // [first, end), not done before, is done now.
    void addDone(qint64 first, qint64 end);
    // [first, end) is no longer done; the bytes of it that were.
    qint64 removeDone(qint64 first, qint64 end);
    // What If-Range may name: a strong ETag, else Last-Modified; empty when neither is known.
    QString validator() const;
    // Whether the record is of the file at `url` with this size and hash (hex).
    bool describes(const QString &address, qint64 fileSize, const QString &hash) const;

    // A record read from its text; a record whose ranges do not fit its size reads as none (an
    // empty url).
    static PartRecord parse(QByteArrayView text);
    QByteArray format() const;

    static QString partPath(const QString &target);
    static QString recordPath(const QString &target);
    // The record beside `target`'s part; none (an empty url) when there is none or it cannot
    // be read.
    static PartRecord load(const QString &target);
    // Throws FetchFailure (Local) when the record cannot be written: the download ends there,
    // told as any other failed download is.
    void save(const QString &target) const;
    // Deletes `target`'s part and its record.
    static void discard(const QString &target);
};

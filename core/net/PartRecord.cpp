/*
 * Keeps the resume state of a download in a small text file beside its part. load() and parse()
 * turn that text into a record, format() and save() write it back, and describes() tells whether a
 * stored record fits the wanted file. In between, addDone() and removeDone() edit the ranges that
 * have arrived. An empty url stands for "no record", so a missing, unreadable or contradictory
 * file reads the same way.
 */
#include "core/net/PartRecord.h"

#include "core/net/FetchFailure.h"
#include "core/text/TextFile.h"

#include <QFile>

#include <algorithm>
#include <optional>

using namespace Qt::StringLiterals;

namespace {

// "first-end" with 0 <= first < end; nothing otherwise.
std::optional<PartRecord::Range> rangeOf(const QByteArray &value)
{
    const qsizetype dash = value.indexOf('-');
    bool firstOk = false;
    bool endOk = false;
    const qint64 first = value.left(std::max<qsizetype>(dash, 0)).toLongLong(&firstOk);
    const qint64 end = value.mid(dash + 1).toLongLong(&endOk);
    // An empty side, as in "5-" or "-9", is no number and fails its conversion; "5-5" holds no
    // byte and is refused as well.
    if (dash < 0 || !firstOk || !endOk || first < 0 || end <= first)
        return std::nullopt;
    return PartRecord::Range{first, end};
}

} // namespace

QString PartRecord::validator() const
{
    // A weak ETag ("W/") promises equivalent content, not equal bytes, so it cannot vouch for a
    // part that is continued byte for byte.
    return etag.isEmpty() || etag.startsWith(u"W/"_s) ? lastModified : etag;
}

bool PartRecord::describes(const QString &address, qint64 fileSize, const QString &hash) const
{
    // parse() stores the hash in lower case, so the wanted one is lowered to match. A record
    // without a hash fits only an empty one.
    return !url.isEmpty() && url == address && size == fileSize && sha256 == hash.toLower();
}

PartRecord PartRecord::parse(QByteArrayView text)
{
    PartRecord record;
    // Held back until the whole text is read, as Size may come after them. Without a Size line the
    // size stays -1, and a single range voids the record.
    QList<Range> ranges;
    bool badRange = false;
    for (const QByteArray &line : text.toByteArray().split('\n')) {
        // Split at the first "=": an address may hold more of them in its query.
        const qsizetype equals = line.indexOf('=');
        if (equals < 0)
            continue;
        const QByteArray key = line.left(equals);
        const QByteArray value = line.mid(equals + 1).trimmed();
        const QString string = QString::fromUtf8(value);
        if (key == "Url")
            record.url = string;
        else if (key == "Source")
            record.source = string;
        else if (key == "ETag")
            record.etag = string;
        else if (key == "LastModified")
            record.lastModified = string;
        else if (key == "Sha256")
            record.sha256 = string.toLower();
        else if (key == "Size")
            record.size = string.toLongLong();
        else if (key == "Segmented")
            record.segmented = true;
        else if (key == "Done") {
            record.segmented = true;
            const std::optional<Range> range = rangeOf(value);
            badRange = badRange || !range;
            if (range)
                ranges.append(*range);
        }
    }
    // A range outside the file is no record of this file.
    if (badRange || std::any_of(ranges.cbegin(), ranges.cend(),
                                [&](const Range &range) { return range.second > record.size; }))
        return {};
    // Once sorted, comparing with the last merged range is enough: 20-30, 0-10 and 5-20 become
    // 0-30, as touching ranges join too. The larger end is kept because a range may lie inside the
    // one before it.
    std::sort(ranges.begin(), ranges.end());
    for (const auto &[first, end] : std::as_const(ranges)) {
        if (!record.done.isEmpty() && first <= record.done.last().second)
            record.done.last().second = std::max(record.done.last().second, end);
        else
            record.done.append({first, end});
    }
    return record;
}

QByteArray PartRecord::format() const
{
    QString text = u"Url="_s + url + u'\n';
    if (!source.isEmpty() && source != url)
        text += u"Source="_s + source + u'\n';
    if (!etag.isEmpty())
        text += u"ETag="_s + etag + u'\n';
    if (!lastModified.isEmpty())
        text += u"LastModified="_s + lastModified + u'\n';
    if (!sha256.isEmpty())
        text += u"Sha256="_s + sha256 + u'\n';
    if (size >= 0)
        text += u"Size="_s + QString::number(size) + u'\n';
    // Said even before the first range arrives: the part is as long as the file from the start,
    // and its length tells nothing of what arrived.
    if (segmented)
        text += u"Segmented=yes\n"_s;
    for (const auto &[first, end] : done)
        text += u"Done=%1-%2\n"_s.arg(first).arg(end);
    return text.toUtf8();
}

QString PartRecord::partPath(const QString &target)
{
    return target + u".part"_s;
}

QString PartRecord::recordPath(const QString &target)
{
    return target + u".part.info"_s;
}

PartRecord PartRecord::load(const QString &target)
{
    QFile file(recordPath(target));
    return file.open(QIODevice::ReadOnly) ? parse(file.readAll()) : PartRecord{};
}

void PartRecord::save(const QString &target) const
{
    // Not synced: a sync waits for every dirty page of the disk (the last package unpacked, say)
    // and would stall the download, while a record lost to a power cut costs only bytes fetched
    // again.
    try {
        TextFile::saveScratch(recordPath(target), format());
    } catch (const Exception &error) {
        throw FetchFailure(FetchFailure::Kind::Local, error.message());
    }
}

void PartRecord::discard(const QString &target)
{
    QFile::remove(partPath(target));
    QFile::remove(recordPath(target));
}

void PartRecord::addDone(qint64 first, qint64 end)
{
    // Most bytes continue a range already there.
    for (auto &range : done) {
        // With 0-10 and 20-30 done and 10-20 added, the first grows to 0-20, then takes in the one
        // that starts at 20 and ends as 0-30.
        if (range.second == first) {
            range.second = end;
            const auto next = std::find_if(done.begin(), done.end(),
                                           [&](const auto &other) { return other.first == end; });
            if (next != done.end()) {
                range.second = next->second;
                // Erasing invalidates what `range` and the loop refer to, so the method must
                // return right after.
                done.erase(next);
            }
            return;
        }
    }
    done.append({first, end});
    std::sort(done.begin(), done.end());
}

qint64 PartRecord::removeDone(qint64 first, qint64 end)
{
    QList<Range> kept;
    qint64 removed = 0;
    for (const auto &[from, to] : std::as_const(done)) {
        if (to <= first || from >= end) {
            kept.append({from, to});
            continue;
        }
        // Only the overlap counts: removing 40-60 from 0-50 takes 10 bytes and leaves 0-40. A hole
        // in the middle splits a range: 0-100 less 40-60 leaves 0-40 and 60-100.
        removed += std::min(to, end) - std::max(from, first);
        if (from < first)
            kept.append({from, first});
        if (to > end)
            kept.append({end, to});
    }
    done = kept;
    return removed;
}

/*
 * Downloads one file into a part file, resuming after failures and changing places as the
 * SourcePool answers. run() takes up what an earlier run left, then repeats transfer() until
 * checked() accepts the part; failures come as exceptions and go through PoolAnswer::await(). The
 * sink stays open across a broken transfer, and m_sinkEnd tells how far it has got, so the next
 * body can go on in the same device. A new file's record is saved before its first byte is
 * written, and the part replaces the target only at the very end.
 */
#include "core/net/ResumableDownload.h"

#include "core/net/FetchFailure.h"
#include "core/net/HttpClient.h"
#include "core/net/PoolAnswer.h"
#include "core/net/SourcePool.h"
#include "core/trust/Sha256.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QScopeGuard>

using namespace Qt::StringLiterals;

namespace {

// Gives lowercase hex, or an empty array when the file cannot be read, which then matches no known
// hash.
QByteArray sha256Of(const QString &path)
{
    QFile file(path);
    Sha256 hash;
    if (!file.open(QIODevice::ReadOnly) || !hash.addData(file))
        return {};
    return hash.result().toHex();
}

} // namespace

ResumableDownload::ResumableDownload(HttpClient &client, QObject *parent)
    : QObject(parent)
    , m_client(client)
{
    // A body that breaks off leaves the device where its last byte went.
    connect(&m_client, &HttpClient::work, this, [this](qint64 reached) {
        if (m_sink)
            m_sinkEnd = reached;
        // The signal gives a position in the file, not a number of new bytes, so the place is
        // credited with the difference: from 1000 to 1500 it served 500.
        if (m_pool && m_sink)
            m_pool->served(m_place, reached - std::exchange(m_counted, reached));
    });
    // Counting starts where the body does; otherwise bytes the part already held could be credited
    // to the place that resumes it.
    connect(&m_client, &HttpClient::workBegin, this, [this] { m_counted = m_client.Response().rangeStart; });
}

void ResumableDownload::setSinkFactory(SinkFactory factory)
{
    m_sinkFactory = std::move(factory);
}

void ResumableDownload::setExpectedSha256(const QString &hex, Verifier verifier)
{
    // Lowercase like the output of sha256Of(), as verify() compares the two case-sensitively.
    m_sha256 = hex.toLower();
    m_verifier = std::move(verifier);
}

QString ResumableDownload::retryText(int attempt, int attempts)
{
    return u"Connection lost, retrying (%1 of %2)..."_s.arg(attempt).arg(attempts);
}

QString ResumableDownload::damagedText()
{
    return u"The downloaded file is damaged: its SHA-256 checksum does not match."_s;
}

void ResumableDownload::cancel()
{
    // Set before the disconnect, so that run() finds the flag when the broken transfer throws.
    m_cancelled = true;
    m_client.Disconnect();
    m_pause.cancel();
}

void ResumableDownload::stop()
{
    // Set before cancel(), because abandon() reads it to decide whether the part is kept.
    m_stopped = true;
    cancel();
}

void ResumableDownload::abandon(const QString &target, const FetchFailure &failure)
{
    // The device is closed before the part is deleted, since Windows can refuse to delete an open
    // file.
    m_sink.reset();
    if (!m_stopped)
        PartRecord::discard(target);
    throw failure;
}

void ResumableDownload::keepPrefix(const QString &target, PartRecord &record)
{
    // Left by a download from several places, the part is as long as the file; what arrived from
    // its start on is what a download from one place would have.
    const qint64 prefix = !record.done.isEmpty() && record.done.constFirst().first == 0
                              ? record.done.constFirst().second
                              : 0;
    // With a first range of (0, 300) the part is cut to 300 bytes. If the first range starts
    // later, or the cut fails, nothing is kept and the download starts from byte 0.
    if (prefix == 0 || !QFile::resize(PartRecord::partPath(target), prefix)) {
        PartRecord::discard(target);
        record = {};
        return;
    }
    // The record changes only after the cut: if the program ends in between, the next run finds
    // the same ranges and cuts to the same length.
    record.segmented = false;
    record.done.clear();
    record.save(target);
}

PartRecord ResumableDownload::resumable(const QString &url, const QString &target) const
{
    PartRecord record = PartRecord::load(target);
    // The hashes are compared only when both are known; otherwise the URL alone decides.
    const bool otherFile = record.url != url
                           || (!record.sha256.isEmpty() && !m_sha256.isEmpty() && record.sha256 != m_sha256);
    if (otherFile || !QFileInfo::exists(PartRecord::partPath(target)))
        PartRecord::discard(target);
    else if (record.segmented)
        keepPrefix(target, record);
    // After a discard here the record still has its old fields. transfer() then finds no bytes to
    // resume, and keepIdentity() resets the record when the new body starts.
    return record;
}

void ResumableDownload::run(const QString &url, const QString &target)
{
    m_cancelled = false;
    m_stopped = false;
    m_resumed = false;
    // Drops the device on every way out, exceptions included, so that the next run() does not take
    // it for its own.
    const auto dropSinkAtEnd = qScopeGuard([this] { m_sink.reset(); });

    PartRecord record = resumable(url, target);
    SourcePool pool(m_mirrors ? *m_mirrors : m_lone, url, {Attempts, RetryPauses});
    m_pool = &pool;
    // The pool lives in this call only, so the handler of the work signal must not find the
    // pointer afterwards.
    const auto forgetPool = qScopeGuard([this] { m_pool = nullptr; });
    m_place = pool.usable().constFirst();
    // Kept outside the loop, because the fresh start it stands for is granted once in a run(), not
    // once for each attempt or place.
    bool restarted = false;
    bool pastCaches = false;
    // await() advances `attempt` by reference, so the loop has no step of its own.
    for (int attempt = 1;;) {
        try {
            Step step = Step::Again;
            // A start from byte 0 is no attempt of the network's.
            while (step == Step::Again)
                step = transfer(pool, m_place, target, record, restarted, pastCaches);
            break;
        } catch (const FetchFailure &failure) {
            // Checked before the pool is asked, so that a cancel is not counted as a failure of
            // the place.
            if (m_cancelled || failure.kind() == FetchFailure::Kind::Cancelled)
                abandon(target, FetchFailure::cancelled());
            const auto retry = [&](int next) {
                if (failure.kind() == FetchFailure::Kind::Damaged)
                    emit restarting(u"The downloaded file does not match its checksum; downloading it again."_s);
                else
                    emit retrying(next, Attempts, failure.message());
            };
            const auto tell = PoolAnswer::telling([this](const QString &busy) { emit waiting(busy); }, retry);
            const auto next = PoolAnswer::await(pool, m_place, failure, attempt, m_pause, tell);
            if (next && next->action == SourcePool::Next::Action::GiveUp) {
                if (failure.isMissing() || failure.kind() == FetchFailure::Kind::Damaged)
                    abandon(target, failure);
                throw;
            }
            // A cancel can also cut the pause short and leave `next` empty, so it is ruled out
            // before an empty answer is taken as the program quitting.
            if (m_cancelled)
                abandon(target, FetchFailure::cancelled());
            if (!next)
                throw FetchFailure::quitting();
            m_place = next->place;
            pastCaches = next->pastCaches;
        }
    }

    // Closed before the old target is removed: if the last flush fails, its exception leaves that
    // file in place.
    closeSink();
    // QFile::rename() does not overwrite, so the old file has to go first.
    QFile::remove(target);
    if (!QFile::rename(PartRecord::partPath(target), target))
        throw FetchFailure(FetchFailure::Kind::Local,
                           u"Cannot replace \"%1\"."_s.arg(QDir::toNativeSeparators(target)));
    // Removed last, so that a failed rename leaves the record beside the part for the next run().
    QFile::remove(PartRecord::recordPath(target));
}

ResumableDownload::Step ResumableDownload::transfer(SourcePool &pool, int place, const QString &target,
                                                    PartRecord &record, bool &restarted, bool pastCaches)
{
    const QString part = PartRecord::partPath(target);
    // While a sink is open, its tracked position is used rather than the file's size, which may
    // lag behind if the device holds bytes back.
    const qint64 have = m_sink ? m_sinkEnd : QFileInfo(part).size();
    const QString address = pool.address(place);
    // Another server's validators say nothing of this one's file: the hash alone decides then.
    const bool sameSource = (record.source.isEmpty() ? record.url : record.source) == address;
    // Without a validator only the hash can tell a resumed file from a spliced one.
    const QString validator = sameSource ? record.validator() : QString();
    // At the same address a validator or a known hash is enough to resume; at another one
    // `validator` is empty, so only the hash allows it.
    const bool resumable = have > 0 && (!validator.isEmpty() || !m_sha256.isEmpty());
    if (!resumable && have > 0) {
        m_sink.reset();
        PartRecord::discard(target);
    }
    const qint64 from = resumable ? have : 0;

    const HttpClient::RangeAnswer answer = m_client.GetRange(
        address, from, validator, [&](const HttpResponse &response) -> QIODevice & {
            // Only a 206 continues the part. A 200 to a request from byte 1000 brings the file
            // from byte 0, so writing starts there.
            const qint64 start = response.status == 206 ? from : 0;
            if (start == 0 && from > 0) {
                emit restarting(!validator.isEmpty() && response.validator() != validator
                                    ? u"The file on the server has changed; downloading it again from the start."_s
                                    : u"The server cannot resume downloads; downloading the file again from the start."_s);
            }
            // The file's identity is on disk before its first byte.
            m_resumed = start > 0;
            // A resume at the same source leaves the record alone; another source's address and
            // validators are saved before its bytes join the part.
            if (start == 0 || !sameSource)
                keepIdentity(record, target, pool.url(), address, response, start == 0);
            // The open device goes on only if it stands exactly where this body starts. Otherwise
            // it is released before the new one opens the same part.
            if (!m_sink || m_sinkEnd != start) {
                m_sink.reset();
                m_sink = openSink(part, start);
                m_sinkEnd = start;
            }
            return *m_sink;
        },
        // Only its hash fixes what the file is.
        m_sha256.isEmpty() ? FetchRequest::Caching::Fresh : FetchRequest::fixedContent(pastCaches));

    if (answer == HttpClient::RangeAnswer::NotSatisfiable) {
        // Nothing left to send: the part is the whole file, if the server's size says so.
        if (m_client.Response().totalLength != from) {
            // With 1000 bytes held and a total of 1000 this branch is not entered. Any other total
            // gets one fresh start, and after that it is a failure for the pool to judge.
            if (restarted)
                throw FetchFailure(FetchFailure::Kind::WrongPart,
                                   u"The server cannot send the rest of the file."_s);
            restarted = true;
            m_sink.reset();
            PartRecord::discard(target);
            emit restarting(u"The server cannot resume this download; downloading the file again from the start."_s);
            return Step::Again;
        }
        // No body came this time, so the bytes are from earlier ones; marking them as resumed lets
        // checked() start over once if the hash does not match.
        m_resumed = true;
    }
    return checked(target, restarted);
}

ResumableDownload::Step ResumableDownload::checked(const QString &target, bool &restarted)
{
    if (verify(target))
        return Step::Complete;
    m_sink.reset();
    PartRecord::discard(target);
    // Bodies joined from several answers may not be of one file: that is no place's fault.
    if (m_resumed && !restarted) {
        restarted = true;
        emit restarting(u"The resumed file does not match its checksum; downloading it again from the start."_s);
        return Step::Again;
    }
    // Reached when the file came as one body, or when the one fresh start is used up. Thrown as a
    // failure, so that the pool chooses between another try, another place and giving up.
    throw FetchFailure::damaged(u"sent a damaged file"_s, damagedText());
}

void ResumableDownload::keepIdentity(PartRecord &record, const QString &target, const QString &url,
                                     const QString &address, const HttpResponse &response,
                                     bool newFile) const
{
    // A new file clears the whole record, old ranges included. A resume elsewhere keeps the URL,
    // hash and size, and replaces only the source and its validators.
    if (newFile) {
        record = {};
        record.url = url;
        record.sha256 = m_sha256;
        record.size = response.totalLength;
    }
    record.source = address;
    record.etag = response.etag;
    record.lastModified = response.lastModified;
    record.save(target);
}

bool ResumableDownload::verify(const QString &target)
{
    const QString part = PartRecord::partPath(target);
    if (m_sha256.isEmpty())
        return true;
    if (!m_verifier) {
        // Flushes and closes the device before the part is read back through a second handle; a
        // failed flush throws instead of giving a false mismatch.
        closeSink();
        return QString::fromLatin1(sha256Of(part)) == m_sha256;
    }
    // The part can be complete without a body in this run (a 416), so the verifier is given a
    // device opened at the part's end.
    if (!m_sink)
        m_sink = openSink(part, QFileInfo(part).size());
    return m_verifier(*m_sink);
}

std::unique_ptr<QIODevice> ResumableDownload::openSink(const QString &partPath, qint64 resumeFrom)
{
    if (m_sinkFactory) {
        std::unique_ptr<QIODevice> sink = m_sinkFactory(partPath, resumeFrom);
        // A factory that returns null or a closed device ends as a write failure here, before
        // anything is written to it.
        if (!sink || !sink->isOpen())
            throw FetchFailure::cannotWrite(partPath, u"it cannot be opened"_s);
        return sink;
    }
    auto file = std::make_unique<QFile>(partPath);
    // Unbuffered: the pieces come large enough, and a buffer flushed only in part (a disk that
    // fills) keeps the system's reason to itself.
    const QIODevice::OpenMode mode = QIODevice::Unbuffered
                                     | (resumeFrom > 0 ? QIODevice::Append
                                                       : QIODevice::WriteOnly | QIODevice::Truncate);
    if (!file->open(mode))
        throw FetchFailure::cannotWrite(partPath, file->errorString());
    return file;
}

void ResumableDownload::closeSink()
{
    // A plain file says whether its last bytes reached the disk; other devices flush as they
    // close.
    if (auto *file = qobject_cast<QFileDevice *>(m_sink.get()); file && !file->flush())
        throw FetchFailure::cannotWrite(file->fileName(), file->errorString());
    // Reached only when the flush went well; after a failed one the device stays until the guard
    // in run() drops it.
    m_sink.reset();
}

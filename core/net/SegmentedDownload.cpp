#include "core/net/SegmentedDownload.h"

#include "core/net/HttpClient.h"
#include "core/net/AbandonReply.h"
#include "core/net/Mirrors.h"
#include "core/net/ResumableDownload.h"
#include "core/net/WriteBehind.h"
#include "core/text/TextFile.h"
#include "core/trust/Sha256.h"

#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QScopeGuard>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

using namespace Qt::StringLiterals;

namespace {

constexpr qint64 readAhead = 1 << 20;
// A take-over splits no less: below this the running request finishes sooner than a new one starts.
constexpr qint64 smallestTakeOver = 64 << 10;

QString cannotWrite(const QString &path, const QString &reason)
{
    return u"Cannot write \"%1\": %2."_s.arg(QDir::toNativeSeparators(path), reason);
}

// "bytes 100-199/1000": the first byte, -1 when the header says otherwise.
qint64 rangeStart(const QByteArray &value)
{
    const QByteArray range = value.trimmed();
    if (!range.startsWith("bytes "))
        return -1;
    bool ok = false;
    const qint64 first = range.mid(6, range.indexOf('-') - 6).toLongLong(&ok);
    return ok ? first : -1;
}

} // namespace

// Hashes the part from its start as far as it is complete, on a thread of its own, while the
// rest arrives: the complete file then needs only its last bytes hashed.
class SegmentedDownload::PrefixHasher
{
public:
    explicit PrefixHasher(const QString &path)
        : m_thread([this, path] { run(path); })
    {
    }
    ~PrefixHasher() { end(true); }

    // The part holds every byte before `complete`, written through to the system.
    void advance(qint64 complete)
    {
        {
            std::lock_guard lock(m_mutex);
            m_complete = std::max(m_complete, complete);
        }
        m_changed.notify_one();
    }
    // The hash of the first `size` bytes, once they are complete; empty when the part could not
    // be read. Waits for the thread.
    QByteArray finish(qint64 size)
    {
        advance(size);
        end(false);
        return m_result;
    }

private:
    void end(bool stop)
    {
        {
            std::lock_guard lock(m_mutex);
            (stop ? m_stopped : m_finishing) = true;
        }
        m_changed.notify_one();
        if (m_thread.joinable())
            m_thread.join();
    }

    void run(const QString &path)
    {
        // Unbuffered: a read-ahead would keep bytes of the file not written yet.
        QFile part(path);
        if (!part.open(QIODevice::ReadOnly | QIODevice::Unbuffered))
            return;
        Sha256 hash;
        QByteArray buffer(1 << 20, Qt::Uninitialized);
        for (qint64 hashed = 0;;) {
            qint64 until = 0;
            {
                std::unique_lock lock(m_mutex);
                m_changed.wait(lock, [&] { return m_stopped || m_finishing || m_complete > hashed; });
                if (m_stopped || (m_finishing && m_complete == hashed))
                    break;
                until = m_complete;
            }
            while (hashed < until) {
                const qint64 read = part.read(buffer.data(), std::min<qint64>(buffer.size(), until - hashed));
                if (read <= 0)
                    return;
                hash.addData(QByteArrayView(buffer.constData(), read));
                hashed += read;
            }
        }
        m_result = hash.result();
    }

    std::mutex m_mutex;
    std::condition_variable m_changed;
    qint64 m_complete = 0;
    bool m_finishing = false;
    bool m_stopped = false;
    QByteArray m_result;
    std::thread m_thread; // last: it uses the members above
};

SegmentedDownload::SegmentedDownload(Mirrors &mirrors, QObject *parent)
    : QObject(parent)
    , m_mirrors(mirrors)
    , m_network(new QNetworkAccessManager(this))
    , m_measure(new QTimer(this))
{
    m_measure->setInterval(PlaceSpeeds::windowMs);
    connect(m_measure, &QTimer::timeout, this, &SegmentedDownload::measure);
}

SegmentedDownload::~SegmentedDownload()
{
    abortAll();
}

SegmentedDownload::Record SegmentedDownload::parseRecord(const QByteArray &text, const QString &url,
                                                         qint64 size, const QByteArray &sha256)
{
    Record record;
    QString recordUrl;
    qint64 recordSize = -1;
    QByteArray recordHash;
    QList<std::pair<qint64, qint64>> ranges;
    for (const QByteArray &line : text.split('\n')) {
        const qsizetype equals = line.indexOf('=');
        if (equals < 0)
            continue;
        const QByteArray key = line.left(equals);
        const QByteArray value = line.mid(equals + 1).trimmed();
        if (key == "Url") {
            recordUrl = QString::fromUtf8(value);
        } else if (key == "Size") {
            recordSize = value.toLongLong();
        } else if (key == "Sha256") {
            recordHash = value.toLower();
        } else if (key == "Done") {
            record.segmented = true;
            const qsizetype dash = value.indexOf('-');
            bool firstOk = false;
            bool endOk = false;
            const qint64 first = value.left(dash).toLongLong(&firstOk);
            const qint64 end = value.mid(dash + 1).toLongLong(&endOk);
            // A range outside the file is no record of this file.
            if (dash < 0 || !firstOk || !endOk || first < 0 || end <= first || end > size)
                return {};
            ranges.append({first, end});
        }
    }
    record.sameFile = recordUrl == url && recordSize == size && recordHash == sha256.toHex();
    if (!record.sameFile)
        return {};
    std::sort(ranges.begin(), ranges.end());
    for (const auto &[first, end] : ranges) {
        if (!record.done.isEmpty() && first <= record.done.last().second)
            record.done.last().second = std::max(record.done.last().second, end);
        else
            record.done.append({first, end});
    }
    return record;
}

void SegmentedDownload::run(const QString &url, const QString &target, qint64 size,
                            const QByteArray &sha256)
{
    const QString partPath = ResumableDownload::partPath(target);
    m_recordPath = ResumableDownload::recordPath(target);
    m_url = url;
    m_size = size;
    m_sha256 = sha256;
    m_waiting.clear();
    m_speeds.clear();
    m_failures.clear();
    m_done.clear();
    m_error.clear();
    m_ended = false;
    m_cancelled = false;

    QFile recordFile(m_recordPath);
    const Record record = recordFile.open(QIODevice::ReadOnly)
                              ? parseRecord(recordFile.readAll(), url, size, sha256)
                              : Record{};
    recordFile.close();
    const qint64 partLength = QFileInfo(partPath).size();
    if (!record.sameFile || !QFileInfo::exists(partPath))
        ResumableDownload::discard(target);
    else if (record.segmented)
        m_done = record.done;
    else if (partLength > 0)
        m_done.append({0, std::min(partLength, size)}); // a download from one place: its prefix

    // Unbuffered: every byte written is the system's at once, for the hasher to read.
    QFile part(partPath);
    if (!part.open(QIODevice::ReadWrite | QIODevice::Unbuffered)
        || (part.size() < size && !part.resize(size)))
        throw Exception(cannotWrite(partPath, part.errorString()));
    PrefixHasher hasher(partPath);
    // The parts are written off this thread, which paints the window.
    WriteBehind writer;
    connect(&writer, &WriteBehind::written, this, [this] {
        if (const QString failed = m_writer->failure(); !failed.isEmpty())
            return finish(failed);
        // Room again: what the replies hold is taken.
        const QList<QNetworkReply *> replies = m_running.keys();
        for (QNetworkReply *reply : replies) {
            if (m_running.contains(reply) && reply->bytesAvailable() > 0)
                received(reply);
        }
    });
    m_part = &part;
    m_writer = &writer;
    m_hasher = &hasher;
    const auto forget = qScopeGuard([this] {
        m_part = nullptr;
        m_writer = nullptr;
        m_hasher = nullptr;
    });
    saveRecord();

    qint64 from = 0;
    m_present = 0;
    for (const auto &[first, end] : std::as_const(m_done)) {
        for (qint64 at = from; at < first; at += SegmentSize)
            m_waiting.push_back({at, std::min(first, at + SegmentSize)});
        from = end;
        m_present += end - first;
    }
    for (qint64 at = from; at < size; at += SegmentSize)
        m_waiting.push_back({at, std::min(size, at + SegmentSize)});
    emit progress(m_present);
    advanceHasher();

    if (!m_waiting.empty()) {
        QEventLoop loop;
        m_loop = &loop;
        m_measure->start();
        startMore();
        if (!m_ended)
            loop.exec();
        m_measure->stop();
        m_loop = nullptr;
        // The application quitting ends local loops at once; the part stays for the next start.
        if (!m_ended)
            m_error = u"Disconnected."_s;
        abortAll();
    }
    writer.finish();
    if (m_error.isEmpty())
        m_error = writer.failure();
    if (m_cancelled) {
        part.close();
        ResumableDownload::discard(target);
        throw HttpDisconnected(u"Disconnected."_s);
    }
    const bool flushed = part.flush();
    part.close();
    if (!m_error.isEmpty() || !flushed) {
        saveRecord();
        throw HttpError(flushed ? m_error : cannotWrite(partPath, part.errorString()));
    }

    // The last bytes hashed: not on the calling thread, which paints the window.
    QByteArray hash;
    QThread *last = QThread::create([&] { hash = hasher.finish(size); });
    QEventLoop waiting;
    connect(last, &QThread::finished, &waiting, &QEventLoop::quit);
    last->start();
    if (!last->isFinished())
        waiting.exec();
    last->wait();
    delete last;
    if (hash != sha256) {
        ResumableDownload::discard(target);
        throw Exception(ResumableDownload::damagedText());
    }
    QFile::remove(target);
    if (!QFile::rename(partPath, target))
        throw Exception(u"Cannot replace \"%1\"."_s.arg(QDir::toNativeSeparators(target)));
    QFile::remove(m_recordPath);
}

void SegmentedDownload::cancel()
{
    m_cancelled = true;
    finish(u"Disconnected."_s);
}

void SegmentedDownload::startMore()
{
    if (m_ended)
        return;
    QList<int> busy;
    for (const Request &request : std::as_const(m_running))
        busy.append(request.source);
    const QList<int> usable = m_mirrors.usableFor(m_url).mid(0, MostPlaces);
    for (const int source : usable) {
        if (busy.contains(source))
            continue;
        if (!m_waiting.empty()) {
            const auto [first, end] = m_waiting.front();
            m_waiting.pop_front();
            start(source, first, end);
        } else if (!takeOver(source)) {
            break;
        }
    }
    if (m_running.isEmpty() && m_waiting.empty())
        finish();
}

bool SegmentedDownload::takeOver(int source)
{
    // The request that would finish last, at its place's speed, gives up its far end.
    const double ownSpeed = std::max(m_speeds.speed(source), 1.0);
    QNetworkReply *slowest = nullptr;
    double latest = 0;
    for (auto running = m_running.cbegin(); running != m_running.cend(); ++running) {
        const double left = double(running->end - running->reached);
        const double seconds = left / std::max(m_speeds.speed(running->source), 1.0);
        if (left >= 2 * smallestTakeOver && seconds > latest) {
            latest = seconds;
            slowest = running.key();
        }
    }
    if (!slowest)
        return false;
    Request &request = m_running[slowest];
    const double theirs = std::max(m_speeds.speed(request.source), 1.0);
    // Split so that both ends are reached at about the same time.
    const qint64 left = request.end - request.reached;
    const qint64 kept = std::clamp<qint64>(qint64(double(left) * theirs / (theirs + ownSpeed)),
                                           smallestTakeOver, left - smallestTakeOver);
    const qint64 split = request.reached + kept;
    const qint64 end = request.end;
    request.end = split;
    start(source, split, end);
    return true;
}

void SegmentedDownload::start(int source, qint64 first, qint64 end)
{
    QNetworkRequest request{QUrl(m_mirrors.address(source, m_url))};
    request.setRawHeader("Range", "bytes=" + QByteArray::number(first) + '-' + QByteArray::number(end - 1));
    // A compressed body would number its bytes differently from the file.
    request.setRawHeader("Accept-Encoding", "identity");
    request.setTransferTimeout(ReadTimeout);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                         QNetworkRequest::NoLessSafeRedirectPolicy);
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
    QNetworkReply *reply = m_network->get(request);
    reply->setReadBufferSize(readAhead);
    m_running.insert(reply, {source, first, end});
    connect(reply, &QNetworkReply::readyRead, this, [this, reply] { received(reply); });
    connect(reply, &QNetworkReply::finished, this, [this, reply] { finished(reply); });
}

void SegmentedDownload::received(QNetworkReply *reply)
{
    const auto found = m_running.find(reply);
    if (found == m_running.end())
        return;
    Request &request = *found;
    if (!request.answered) {
        request.answered = true;
        const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        request.partial = status == 206 && rangeStart(reply->rawHeader("Content-Range")) == request.reached;
        if (!request.partial) {
            // An error page is no part of ours, and its end tells the error; a whole file or
            // another part is not what was asked for.
            if (status == 206 || status == 200) {
                const int source = request.source;
                m_running.remove(reply);
                abandonReply(reply, this);
                m_waiting.push_front({request.reached, request.end});
                failed(source, u"does not serve parts of files"_s,
                       u"The server sent another part of the file than was asked for."_s);
            }
            return;
        }
    }
    if (!request.partial) {
        reply->readAll();
        return;
    }
    // A reply that has ended holds no more than its read buffer.
    while (reply->bytesAvailable() > 0 && (reply->isFinished() || !m_writer->full())) {
        QByteArray data = m_writer->read(*reply, readAhead);
        const qint64 wanted = std::min<qint64>(data.size(), request.end - request.reached);
        if (wanted <= 0)
            break;
        data.truncate(wanted);
        const qint64 at = request.reached;
        m_mirrors.served(request.source, wanted);
        m_speeds.received(request.source, wanted);
        request.reached += wanted;
        QFile *part = m_part;
        m_writer->post(
            std::move(data),
            [part, at](const QByteArray &piece) {
                return part->seek(at) && part->write(piece) == piece.size()
                           ? QString()
                           : cannotWrite(part->fileName(), part->errorString());
            },
            [this, at, wanted] {
                // Only what has been written counts as there, for the record and the hasher.
                addDone(at, at + wanted);
                advanceHasher();
                emit progress(m_present);
            });
    }
    // Shortened by a take-over: the rest is another place's now.
    if (request.reached >= request.end) {
        const int source = request.source;
        m_running.remove(reply);
        abandonReply(reply, this);
        m_failures.remove(source);
        startMore();
    }
}

void SegmentedDownload::finished(QNetworkReply *reply)
{
    received(reply);
    const auto found = m_running.find(reply);
    if (found == m_running.end())
        return;
    const Request request = *found;
    m_running.remove(reply);
    reply->deleteLater();
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    m_waiting.push_front({request.reached, request.end});
    QString what = u"failed (%1)"_s.arg(reply->errorString());
    QString error = reply->errorString();
    if (status >= 400) {
        const QString reason = reply->attribute(QNetworkRequest::HttpReasonPhraseAttribute).toString();
        error = u"HTTP/1.1 %1 %2"_s.arg(status).arg(reason);
        what = u"answered "_s + error;
    } else if (reply->error() == QNetworkReply::RemoteHostClosedError
               || reply->error() == QNetworkReply::NoError) {
        error = u"Connection Closed Gracefully."_s;
        what = u"closed the connection"_s;
    } else if (status == 0) {
        what = u"did not answer"_s;
    }
    failed(request.source, what, error);
}

void SegmentedDownload::failed(int source, const QString &what, const QString &error)
{
    if (m_ended)
        return;
    if (m_mirrors.usableFor(m_url).contains(source) && m_mirrors.drop(source, m_url, what) < 0) {
        // The last place left: asked again after a pause, as a lone server is.
        if (++m_failures[source] >= Attempts)
            return finish(error);
        QTimer::singleShot(RetryPause, this, [this] { startMore(); });
        return;
    }
    startMore();
}

void SegmentedDownload::measure()
{
    QList<int> busy;
    for (const Request &request : std::as_const(m_running))
        busy.append(request.source);
    for (const int slow : m_speeds.windowPassed(busy)) {
        if (m_mirrors.drop(slow, m_url, u"is too slow"_s) < 0)
            continue;
        for (auto running = m_running.begin(); running != m_running.end();) {
            if (running->source != slow) {
                ++running;
                continue;
            }
            m_waiting.push_front({running->reached, running->end});
            QNetworkReply *reply = running.key();
            running = m_running.erase(running);
            abandonReply(reply, this);
        }
    }
    if (m_sinceSaved.isValid() && m_sinceSaved.elapsed() >= 2000)
        saveRecord();
    startMore();
}

void SegmentedDownload::addDone(qint64 first, qint64 end)
{
    m_present += end - first;
    // Most bytes continue a range already there.
    for (auto &range : m_done) {
        if (range.second == first) {
            range.second = end;
            const auto next = std::find_if(m_done.begin(), m_done.end(),
                                           [&](const auto &other) { return other.first == end; });
            if (next != m_done.end()) {
                range.second = next->second;
                m_done.erase(next);
            }
            return;
        }
    }
    m_done.append({first, end});
    std::sort(m_done.begin(), m_done.end());
}

void SegmentedDownload::advanceHasher()
{
    if (m_hasher && !m_done.isEmpty() && m_done.first().first == 0)
        m_hasher->advance(m_done.first().second);
}

void SegmentedDownload::saveRecord()
{
    QString text = u"Url="_s + m_url + u"\nSize="_s + QString::number(m_size) + u"\nSha256="_s
                   + QString::fromLatin1(m_sha256.toHex()) + u'\n';
    for (const auto &[first, end] : std::as_const(m_done))
        text += u"Done=%1-%2\n"_s.arg(first).arg(end);
    // The record names only ranges whose writes have ended, unbuffered: what the part holds.
    TextFile::saveScratch(m_recordPath, text.toUtf8());
    m_sinceSaved.start();
}

void SegmentedDownload::finish(const QString &error)
{
    if (m_ended)
        return;
    m_ended = true;
    if (m_error.isEmpty())
        m_error = error;
    abortAll();
    if (m_loop)
        m_loop->quit();
}

void SegmentedDownload::abortAll()
{
    const QList<QNetworkReply *> replies = m_running.keys();
    m_running.clear();
    for (QNetworkReply *reply : replies) {
        abandonReply(reply, this);
    }
}

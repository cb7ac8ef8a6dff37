#include "core/net/ResumableDownload.h"

#include "core/net/HttpClient.h"
#include "core/net/Mirrors.h"
#include "core/trust/Sha256.h"
#include "core/text/TextFile.h"

#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QScopeGuard>
#include <QTimer>

using namespace Qt::StringLiterals;

// What the part beside it was downloaded from.
struct ResumableDownload::Record
{
    QString url;
    QString source; // the address the validators are of, when not `url`'s
    QString etag;
    QString lastModified;
    QString sha256;
    qint64 size = -1;

    QString validator() const
    {
        HttpResponse response;
        response.etag = etag;
        response.lastModified = lastModified;
        return response.validator();
    }
};

namespace {

bool isNetworkFailure(const HttpError &error)
{
    return dynamic_cast<const HttpConnectionClosed *>(&error)
           || dynamic_cast<const HttpSocketError *>(&error);
}

QString cannotWrite(const QString &path, const QString &reason)
{
    return u"Cannot write \"%1\": %2."_s.arg(QDir::toNativeSeparators(path), reason);
}

QByteArray sha256Of(const QString &path)
{
    QFile file(path);
    Sha256 hash;
    if (!file.open(QIODevice::ReadOnly) || !hash.addData(file))
        return {};
    return hash.result().toHex();
}

} // namespace

ResumableDownload::Record ResumableDownload::readRecord(const QString &path)
{
    Record record;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return record;
    for (const QByteArray &line : file.readAll().split('\n')) {
        const qsizetype equals = line.indexOf('=');
        const QByteArray key = line.left(equals);
        const QString value = QString::fromUtf8(line.mid(equals + 1).trimmed());
        if (equals < 0)
            continue;
        if (key == "Url")
            record.url = value;
        else if (key == "Source")
            record.source = value;
        else if (key == "ETag")
            record.etag = value;
        else if (key == "LastModified")
            record.lastModified = value;
        else if (key == "Sha256")
            record.sha256 = value;
        else if (key == "Size")
            record.size = value.toLongLong();
    }
    return record;
}

void ResumableDownload::writeRecord(const QString &path, const Record &record)
{
    QString text = u"Url="_s + record.url + u'\n';
    if (!record.source.isEmpty() && record.source != record.url)
        text += u"Source="_s + record.source + u'\n';
    if (!record.etag.isEmpty())
        text += u"ETag="_s + record.etag + u'\n';
    if (!record.lastModified.isEmpty())
        text += u"LastModified="_s + record.lastModified + u'\n';
    if (!record.sha256.isEmpty())
        text += u"Sha256="_s + record.sha256 + u'\n';
    if (record.size >= 0)
        text += u"Size="_s + QString::number(record.size) + u'\n';
    // Not synced: a sync waits for every dirty page of the disk (the last package unpacked, say)
    // and would stall the window, while a record lost to a power cut costs only a download
    // started over.
    TextFile::saveScratch(path, text.toUtf8());
}

ResumableDownload::ResumableDownload(HttpClient &client, QObject *parent)
    : QObject(parent)
    , m_client(client)
{
    // A body that breaks off leaves the device where its last byte went.
    connect(&m_client, &HttpClient::work, this, [this](qint64 reached) {
        if (m_sink)
            m_sinkEnd = reached;
        if (m_mirrors && m_sink)
            m_mirrors->served(m_source, reached - std::exchange(m_counted, reached));
    });
    connect(&m_client, &HttpClient::workBegin, this, [this] { m_counted = m_client.Response().rangeStart; });
}

void ResumableDownload::setSinkFactory(SinkFactory factory)
{
    m_sinkFactory = std::move(factory);
}

void ResumableDownload::setExpectedSha256(const QString &hex, Verifier verifier)
{
    m_sha256 = hex.toLower();
    m_verifier = std::move(verifier);
}

QString ResumableDownload::partPath(const QString &target)
{
    return target + u".part"_s;
}

QString ResumableDownload::recordPath(const QString &target)
{
    return target + u".part.info"_s;
}

void ResumableDownload::discard(const QString &target)
{
    QFile::remove(partPath(target));
    QFile::remove(recordPath(target));
}

QString ResumableDownload::retryText(int attempt, int attempts)
{
    return u"Connection lost, retrying (%1 of %2)..."_s.arg(attempt).arg(attempts);
}

QString ResumableDownload::damagedText()
{
    return u"The downloaded file is damaged: its SHA-256 checksum does not match."_s;
}

void ResumableDownload::Cancel()
{
    m_cancelled = true;
    m_client.Disconnect();
    if (m_endPause)
        m_endPause();
}

void ResumableDownload::Stop()
{
    m_stopped = true;
    Cancel();
}

void ResumableDownload::Run(const QString &url, const QString &target)
{
    m_cancelled = false;
    m_stopped = false;
    m_resumed = false;
    const auto dropSinkAtEnd = qScopeGuard([this] { m_sink.reset(); });
    auto abandon = [&] {
        m_sink.reset();
        if (!m_stopped)
            discard(target);
    };

    Record record = readRecord(recordPath(target));
    const bool otherFile = record.url != url
                           || (!record.sha256.isEmpty() && !m_sha256.isEmpty()
                               && record.sha256 != m_sha256);
    if (otherFile || !QFileInfo::exists(partPath(target)))
        discard(target);

    m_source = m_mirrors ? m_mirrors->usableFor(url).value(0) : 0;
    bool restarted = false;
    for (int attempt = 1;; ++attempt) {
        try {
            Step step = Step::Again;
            // A start from byte 0 is no attempt of the network's.
            while (step == Step::Again)
                step = transfer(url, target, record, restarted);
            break;
        } catch (const HttpError &error) {
            if (m_cancelled || dynamic_cast<const HttpDisconnected *>(&error)) {
                abandon();
                throw HttpDisconnected(u"Disconnected."_s);
            }
            const int status = m_client.Response().status;
            const bool missing = status == 404 || status == 410;
            // A mirror's failure is no attempt either: the next one is asked at once.
            if ((isNetworkFailure(error) || missing || status >= 500)
                && failOver(url, Mirrors::failureText(error, status))) {
                --attempt;
                continue;
            }
            if (missing)
                abandon();
            if (!isNetworkFailure(error) || attempt >= Attempts)
                throw;
            emit retrying(attempt + 1, Attempts, error.message());
        }
        waitBeforeRetry(attempt);
        if (m_cancelled) {
            abandon();
            throw HttpDisconnected(u"Disconnected."_s);
        }
    }

    closeSink();
    QFile::remove(target);
    if (!QFile::rename(partPath(target), target))
        throw Exception(u"Cannot replace \"%1\"."_s.arg(QDir::toNativeSeparators(target)));
    QFile::remove(recordPath(target));
}

ResumableDownload::Step ResumableDownload::transfer(const QString &url, const QString &target,
                                                    Record &record, bool &restarted)
{
    const QString part = partPath(target);
    const qint64 have = m_sink ? m_sinkEnd : QFileInfo(part).size();
    const QString address = m_mirrors ? m_mirrors->address(m_source, url) : url;
    // Another server's validators say nothing of this one's file: the hash alone decides then.
    const bool sameSource = (record.source.isEmpty() ? record.url : record.source) == address;
    // Without a validator only the hash can tell a resumed file from a spliced one.
    const QString validator = sameSource ? record.validator() : QString();
    const bool resumable = have > 0 && (!validator.isEmpty() || !m_sha256.isEmpty());
    if (!resumable && have > 0) {
        m_sink.reset();
        discard(target);
    }
    const qint64 from = resumable ? have : 0;

    const HttpClient::RangeAnswer answer = m_client.GetRange(
        address, from, validator, [&](const HttpResponse &response) -> QIODevice & {
            const qint64 start = response.status == 206 ? from : 0;
            if (start == 0) {
                if (from > 0) {
                    emit restarting(!validator.isEmpty() && response.validator() != validator
                                        ? u"The file on the server has changed; downloading it again from the start."_s
                                        : u"The server cannot resume downloads; downloading the file again from the start."_s);
                }
                // The new file's identity is on disk before its first byte.
                record = {url, address, response.etag, response.lastModified, m_sha256,
                          response.totalLength};
                writeRecord(recordPath(target), record);
                m_resumed = false;
            } else {
                m_resumed = true;
                if (!sameSource) {
                    record.source = address;
                    record.etag = response.etag;
                    record.lastModified = response.lastModified;
                    writeRecord(recordPath(target), record);
                }
            }
            if (!m_sink || m_sinkEnd != start) {
                m_sink.reset();
                m_sink = openSink(part, start);
                m_sinkEnd = start;
            }
            return *m_sink;
        });

    if (answer == HttpClient::RangeAnswer::NotSatisfiable) {
        // Nothing left to send: the part is the whole file, if the server's size says so.
        if (m_client.Response().totalLength != from) {
            if (restarted)
                throw HttpError(u"The server cannot send the rest of the file."_s);
            restarted = true;
            m_sink.reset();
            discard(target);
            emit restarting(u"The server cannot resume this download; downloading the file again from the start."_s);
            return Step::Again;
        }
        m_resumed = true;
    }
    if (verify(target))
        return Step::Complete;
    m_sink.reset();
    discard(target);
    if (m_resumed && !restarted) {
        restarted = true;
        emit restarting(u"The resumed file does not match its checksum; downloading it again from the start."_s);
        return Step::Again;
    }
    // A whole file from one place that does not match: that place is not asked again.
    if (failOver(url, u"sent a damaged file"_s))
        return Step::Again;
    throw Exception(damagedText());
}

bool ResumableDownload::failOver(const QString &url, const QString &what)
{
    const int next = m_mirrors ? m_mirrors->drop(m_source, url, what) : -1;
    if (next < 0)
        return false;
    m_source = next;
    return true;
}

bool ResumableDownload::verify(const QString &target)
{
    const QString part = partPath(target);
    if (m_sha256.isEmpty())
        return true;
    if (!m_verifier) {
        closeSink();
        return QString::fromLatin1(sha256Of(part)) == m_sha256;
    }
    if (!m_sink)
        m_sink = openSink(part, QFileInfo(part).size());
    return m_verifier(*m_sink);
}

std::unique_ptr<QIODevice> ResumableDownload::openSink(const QString &partPath, qint64 resumeFrom)
{
    if (m_sinkFactory) {
        std::unique_ptr<QIODevice> sink = m_sinkFactory(partPath, resumeFrom);
        if (!sink || !sink->isOpen())
            throw Exception(cannotWrite(partPath, u"it cannot be opened"_s));
        return sink;
    }
    auto file = std::make_unique<QFile>(partPath);
    const QIODevice::OpenMode mode = resumeFrom > 0 ? QIODevice::Append
                                                    : QIODevice::WriteOnly | QIODevice::Truncate;
    if (!file->open(mode))
        throw Exception(cannotWrite(partPath, file->errorString()));
    return file;
}

void ResumableDownload::closeSink()
{
    // A plain file says whether its last bytes reached the disk; other devices flush as they
    // close.
    if (auto *file = qobject_cast<QFileDevice *>(m_sink.get()); file && !file->flush())
        throw Exception(cannotWrite(file->fileName(), file->errorString()));
    m_sink.reset();
}

void ResumableDownload::waitBeforeRetry(int attempt)
{
    if (m_cancelled || RetryPauses.isEmpty())
        return;
    QEventLoop loop;
    QTimer::singleShot(RetryPauses.value(attempt - 1, RetryPauses.last()), &loop, &QEventLoop::quit);
    m_endPause = [&loop] { loop.quit(); };
    loop.exec();
    m_endPause = nullptr;
}

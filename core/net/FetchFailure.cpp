/*
 * Turns a finished network reply, or a condition the caller noticed itself, into a kind with a
 * sentence, and answers questions about it from the kind, in places with the HTTP status and the
 * requested wait. ofReply() sorts by Qt's error first and looks at the HTTP status for what its
 * switch leaves over. keepCertificateRefusals() must be called on the network manager before its
 * requests start, because it stores on the reply the reason that ofReply() later reads. The place
 * text is derived on demand unless one was stored.
 */
#include "core/net/FetchFailure.h"

#include "core/net/RetryAfter.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSslError>

using namespace Qt::StringLiterals;

namespace {

// The reply's property that holds the first reason its server's certificate was refused.
constexpr char certificateRefusal[] = "varnCertificateRefusal";

} // namespace

FetchFailure::FetchFailure(Kind kind, QString message, int status)
    : Exception(std::move(message))
    , m_kind(kind)
    , m_status(status)
{
}

bool FetchFailure::isTransient() const
{
    switch (m_kind) {
    case Kind::NoAnswer:
    case Kind::Closed:
    case Kind::Refused:
    case Kind::TimedOut:
    case Kind::TooSlow:
        return true;
    // Status lands here too, even a 503: a caller that wants to wait and ask again has to check
    // isBusy() as well.
    default:
        return false;
    }
}

bool FetchFailure::isBusy() const
{
    // A wait of 0 still counts as busy; only the -1 of an answer that asked for no wait does not.
    return m_kind == Kind::Status && (m_status == 503 || m_status == 429) && m_retryAfterMs >= 0;
}

bool FetchFailure::isMissing() const
{
    return m_kind == Kind::Status && (m_status == 404 || m_status == 410);
}

bool FetchFailure::endsTheRun() const
{
    return m_kind == Kind::Local || m_kind == Kind::Cancelled || m_kind == Kind::Quitting;
}

QString FetchFailure::placeText() const
{
    // Set by damaged() and retold(); it goes first because the kind, or the present message, would
    // tell something else.
    if (!m_placeText.isEmpty())
        return m_placeText;
    switch (m_kind) {
    case Kind::NoAnswer:
        return u"did not answer"_s;
    case Kind::Closed:
    case Kind::Refused:
        return u"closed the connection"_s;
    case Kind::TimedOut:
        // Status 0 means none was recorded, as from timedOut(false). A reply that stalls after a
        // 200 reads "failed (Read timed out.)" instead.
        return m_status == 0 ? u"did not answer"_s : u"failed ("_s + message() + u')';
    case Kind::TooSlow:
        return u"is too slow"_s;
    case Kind::Status:
        return u"answered "_s + message();
    case Kind::WrongPart:
        return u"does not serve parts of files"_s;
    default:
        return u"failed ("_s + message() + u')';
    }
}

FetchFailure FetchFailure::retold(const QString &message) const
{
    FetchFailure failure(m_kind, message, m_status);
    // Fixed now, from the old message: a 404 retold with another sentence still says "answered
    // HTTP/1.1 404 Not Found", where deriving it later would quote the new sentence.
    failure.m_placeText = placeText();
    failure.m_retryAfterMs = m_retryAfterMs;
    return failure;
}

FetchFailure FetchFailure::ofStatus(int status, const QString &message, qint64 retryAfterMs)
{
    FetchFailure failure(Kind::Status, message, status);
    failure.m_retryAfterMs = retryAfterMs;
    return failure;
}

FetchFailure FetchFailure::ofReply(const QNetworkReply &reply, Kind aborted)
{
    // A reply that ended before any status line has no such attribute, and toInt() then gives 0.
    const int status = reply.attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    switch (reply.error()) {
    case QNetworkReply::NoError:
    case QNetworkReply::RemoteHostClosedError:
        return closed();
    case QNetworkReply::OperationCanceledError:
        // Qt reports the same error for each abort(), so only the caller can tell why it was made;
        // with the default, it counts as a time-out.
        if (aborted == Kind::Cancelled)
            return cancelled();
        if (aborted == Kind::Quitting)
            return quitting();
        [[fallthrough]];
    case QNetworkReply::TimeoutError:
        return {Kind::TimedOut, u"Read timed out."_s, status};
    case QNetworkReply::ConnectionRefusedError:
    case QNetworkReply::HostNotFoundError:
    case QNetworkReply::TemporaryNetworkFailureError:
    case QNetworkReply::NetworkSessionFailedError:
    case QNetworkReply::UnknownNetworkError:
    case QNetworkReply::ProxyConnectionRefusedError:
    case QNetworkReply::ProxyNotFoundError:
    case QNetworkReply::ProxyTimeoutError:
        return {Kind::NoAnswer, reply.errorString(), status};
    // How Qt tells a request an HTTP/2 server declined on a connection it closes: not begun
    // (ProtocolUnknownError: the only protocols asked for are http and https), or refused after
    // the last stream the GOAWAY or a REFUSED_STREAM names (ContentReSendError: a GET has no
    // body to send again).
    case QNetworkReply::ProtocolUnknownError:
    case QNetworkReply::ContentReSendError:
        return {Kind::Refused, reply.errorString(), status};
    case QNetworkReply::TooManyRedirectsError:
        // Its status would only name the last redirect.
        return {Kind::Other, u"The server sent too many redirects."_s};
    case QNetworkReply::SslHandshakeFailedError:
        // Filled in by the handler of keepCertificateRefusals(). Without it the failure ends at
        // the last return, with Qt's own handshake text.
        if (QString reason = reply.property(certificateRefusal).toString(); !reason.isEmpty()) {
            // Qt's sentence ("The issuer certificate could not be found") goes on after ours.
            reason[0] = reason[0].toLower();
            return {Kind::Other, u"The server's certificate is not trusted: "_s + reason + u'.'};
        }
        break;
    default:
        break;
    }
    // HTTP errors such as 404 have Qt error codes of their own, which the switch passes on through
    // its default, so they are told apart here by number.
    if (status >= 400) {
        // Counted from the host's own clock where it tells it.
        const QDateTime answered = RetryAfter::httpDate(reply.rawHeader("Date"));
        const qint64 retryAfter = !reply.hasRawHeader("Retry-After")
                                      ? -1
                                      : RetryAfter::parse(reply.rawHeader("Retry-After"),
                                                          answered.isValid() ? answered : QDateTime::currentDateTimeUtc());
        // HTTP/2 has no reason phrase.
        if (reply.attribute(QNetworkRequest::Http2WasUsedAttribute).toBool())
            return ofStatus(status, u"HTTP/2 %1"_s.arg(status), retryAfter);
        const QString reason = reply.attribute(QNetworkRequest::HttpReasonPhraseAttribute).toString();
        return ofStatus(status, u"HTTP/1.1 %1 %2"_s.arg(status).arg(reason), retryAfter);
    }
    return {Kind::Other, reply.errorString(), status};
}

void FetchFailure::keepCertificateRefusals(QNetworkAccessManager &network)
{
    // The handler only records and never ignores the errors, so the handshake still fails. With
    // the manager as context, the connection ends when the manager is destroyed.
    QObject::connect(&network, &QNetworkAccessManager::sslErrors, &network,
                     [](QNetworkReply *reply, const QList<QSslError> &errors) {
                         if (!errors.isEmpty())
                             reply->setProperty(certificateRefusal, errors.constFirst().errorString());
                     });
}

FetchFailure FetchFailure::timedOut(bool connecting)
{
    // Both kinds are transient; they differ in the sentence and in that a connection never made
    // counts as no answer.
    return connecting ? FetchFailure(Kind::NoAnswer, u"Connect timed out."_s)
                      : FetchFailure(Kind::TimedOut, u"Read timed out."_s);
}

FetchFailure FetchFailure::tooSlow(qint64 leastSpeed, int windowMs)
{
    // Bytes per second and milliseconds become KB/s and seconds with three significant digits:
    // 1536 and 5000 read "less than 1.5 KB/s over 5 s".
    return {Kind::TooSlow, u"The connection is too slow: less than %1 KB/s over %2 s."_s.arg(
                               QString::number(double(leastSpeed) / 1024.0, 'g', 3),
                               QString::number(windowMs / 1000.0, 'g', 3))};
}

FetchFailure FetchFailure::closed()
{
    return {Kind::Closed, u"Connection Closed Gracefully."_s};
}

FetchFailure FetchFailure::wrongPart()
{
    return {Kind::WrongPart, u"The server sent another part of the file than was asked for."_s};
}

FetchFailure FetchFailure::damaged(const QString &placeText, const QString &message)
{
    FetchFailure failure(Kind::Damaged, message);
    failure.m_placeText = placeText;
    return failure;
}

FetchFailure FetchFailure::cancelled()
{
    return {Kind::Cancelled, u"Disconnected."_s};
}

FetchFailure FetchFailure::quitting()
{
    // Same sentence as cancelled(), so only kind() tells the two apart.
    return {Kind::Quitting, u"Disconnected."_s};
}

FetchFailure FetchFailure::cannotWrite(const FileFailure &failure)
{
    // Local makes endsTheRun() true, since another place would meet the same unwritable file.
    return {Kind::Local, failure.terse() + u'.'};
}

FetchFailure FetchFailure::cannotWrite(const QString &path, const QString &reason)
{
    return cannotWrite(FileFailure::ofText(FileFailure::Action::Write, path, reason));
}

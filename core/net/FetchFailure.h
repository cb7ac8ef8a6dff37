#pragma once

#include "core/Exception.h"
#include "core/fs/FileFailure.h"

class QNetworkAccessManager;
class QNetworkReply;

// Why fetching something failed, by kind, with the one sentence a person reads. Every loop that
// fetches decides by kind(), never by the text; the texts are all made here.
class FetchFailure : public Exception
{
public:
    enum class Kind {
        NoAnswer,  // refused, unreachable, host not found, no connection in time
        Closed,    // the connection closed, or a body ended before its announced length
        Refused,   // the server would not begin the request on that connection, which it was
                   // closing (an HTTP/2 GOAWAY or REFUSED_STREAM): asking again is safe
        TimedOut,  // no data for the read time-out
        TooSlow,   // less than the least speed over its window
        Status,    // an HTTP error status: status() tells which
        WrongPart, // another part of the file than was asked for
        Damaged,   // bytes that do not match their hash, or more of them than declared
        Other,     // any other failure of the protocol: too many redirects, TLS, ...
        Local,     // nothing wrong with the place: the file here cannot be written
        Cancelled, // the user ended it
        Quitting,  // the program is ending
    };

    FetchFailure(Kind kind, QString message, int status = 0);

    Kind kind() const { return m_kind; }
    // The HTTP status of the answer, 0 when none came.
    int status() const { return m_status; }
    // How long the answer asked to wait before asking again (its Retry-After), in ms; -1 when
    // it asked nothing.
    qint64 retryAfterMs() const { return m_retryAfterMs; }
    // The place is shedding load and said when to come back: a 503 or 429 with a Retry-After.
    bool isBusy() const;

    // Broken on the way: asking the same place again may well go through.
    bool isTransient() const;
    // The place does not hold the file (404, 410).
    bool isMissing() const;
    // Not the place's doing: no other place is asked, nothing is dropped.
    bool endsTheRun() const;

    // What the place did, to go on "a.example.org <placeText>; going on with b.example.org":
    // "did not answer", "closed the connection", "answered HTTP/1.1 404 Not Found", ...
    QString placeText() const;

    // The same failure told with another sentence for the person, such as what it meant for the
    // work; what the place did stays as it was.
    FetchFailure retold(const QString &message) const;

    // The failure a finished reply reports. A reply ended by abort() reports it as `aborted`
    // (Cancelled, Quitting), or as the transfer time-out Qt ended it for (TimedOut). A reply
    // without an error is a connection closed early.
    // An error status keeps the reply's Retry-After.
    static FetchFailure ofReply(const QNetworkReply &reply, Kind aborted = Kind::TimedOut);
    // A status answer as ofReply() makes it, asking to wait `retryAfterMs` (-1: nothing asked).
    static FetchFailure ofStatus(int status, const QString &message, qint64 retryAfterMs);
    // Makes the replies of `network` keep why the system refused their server's certificate,
    // which Qt reports to ofReply() only as a failed handshake: then the failure says that the
    // certificate is not trusted, and why.
    static void keepCertificateRefusals(QNetworkAccessManager &network);

    static FetchFailure timedOut(bool connecting);
    static FetchFailure tooSlow(qint64 leastSpeed, int windowMs);
    static FetchFailure closed();
    static FetchFailure wrongPart();
    // `placeText`: what the place did, "sent a damaged chunk".
    static FetchFailure damaged(const QString &placeText, const QString &message);
    static FetchFailure cancelled();
    static FetchFailure quitting();
    // The file here could not be written: FileFailure tells which and why.
    static FetchFailure cannotWrite(const FileFailure &failure);
    // The same of `path`, where only the device's or the system's words for it are known.
    static FetchFailure cannotWrite(const QString &path, const QString &reason);

private:
    Kind m_kind;
    int m_status;
    qint64 m_retryAfterMs = -1;
    QString m_placeText; // when the kind alone does not tell it
};

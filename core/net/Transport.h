#pragma once

#include "core/net/FetchFailure.h"
#include "core/net/RangeReply.h"

#include <QObject>
#include <QString>

#include <optional>

// The requests of a TransferEngine, each known by a number: HttpTransport makes them over the
// network, a test answers them itself. A request's body is read as it comes (readable()), and its
// end (finished()) says whether the host served it or why not.
class Transport : public QObject
{
    Q_OBJECT

public:
    struct Request
    {
        int place = 0;
        QString url;
        // [first, end) of the file; end -1: to its end. `ranged` false: the whole file, asked
        // without a range.
        bool ranged = true;
        qint64 first = 0;
        qint64 end = -1;
        bool pastCaches = false; // see FetchRequest::fixedContent
        bool pipelined = false;  // over HTTP/1.1, sent before the one ahead is answered
        qint64 readBuffer = 0;   // bytes held for it before read() takes them
        int readTimeoutMs = 0;
    };

    using QObject::QObject;

    virtual quint64 get(const Request &request) = 0;
    // What the head of its answer says, once readable() or finished() came.
    virtual RangeReply head(quint64 request) const = 0;
    virtual bool http2(quint64 request) const = 0;
    virtual qint64 available(quint64 request) const = 0;
    // Up to `most` bytes of the body into `into`; how many.
    virtual qint64 read(quint64 request, char *into, qint64 most) = 0;
    virtual bool isFinished(quint64 request) const = 0;
    // Once finished(): why the host did not serve it; nothing when it did.
    virtual std::optional<FetchFailure> failure(quint64 request) const = 0;
    // Nobody waits for it any more: it is abandoned if it still runs, and no signal of it comes.
    virtual void end(quint64 request) = 0;
    // The connection that carried `request` closes: its place's next requests go over a new one.
    virtual void renew(quint64 request) = 0;
    // The place's connections hang: they are closed. Its requests have been ended first.
    virtual void drop(int place) = 0;

signals:
    // Handed to its connection.
    void sent(quint64 request);
    void readable(quint64 request);
    void finished(quint64 request);
};

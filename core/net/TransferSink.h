#pragma once

#include "core/net/FetchFailure.h"

#include <QByteArray>
#include <QString>

struct TransferWork;

// What a TransferEngine fetches and where the bytes go: the caller's part of a transfer. Its
// items (a file, a chunk, a pack) are known by their number; the engine asks for spans of them
// and hands over every byte as it comes, once.
class TransferSink
{
public:
    struct Item
    {
        QString path;          // after a place's address
        qint64 size = 0;
        bool ranged = true;    // asked in spans, which other places may take over; else whole
        qint64 leastSpan = 1;  // a take-over leaves both halves at least this large
        qint64 grain = 1;      // and splits at a multiple of it, from the start of the item
        // A host that answers a span with the whole file is passed over what comes before it;
        // else that is a wrong answer.
        bool passOverWhole = false;
    };

    virtual ~TransferSink() = default;

    virtual Item item(int item) const = 0;
    // Whether a request for `item` may start now: a sink may bound what it holds.
    virtual bool mayStart(int item) const;
    // A request for `item` starts.
    virtual void starting(int item);
    // Whether it takes bytes now; the engine asks again after TransferEngine::readMore().
    virtual bool hasRoom() const;
    // A buffer of `size` bytes to read into, handed back to write().
    virtual QByteArray buffer(qsizetype size);
    // The bytes of `item` from `at` on, which `place` sent.
    virtual void write(int item, qint64 at, QByteArray bytes, int place) = 0;
    // Bytes written of [first, end) were no part of the item after all.
    virtual void discard(int item, qint64 first, qint64 end);
    // A request of a ranged item brought the last byte of its span.
    virtual void spanEnded(int item);
    // A request of a whole item ended well at `place` after `size` bytes; the sink ends `work`
    // with TransferEngine::done() or damaged() once it has checked them.
    virtual void whole(const TransferWork &work, int place, qint64 size);
    // A place has answered, over HTTP/2 or not, a request that took `tookMs`.
    virtual void answered(int place, bool http2, int item, qint64 tookMs);
    // What a place that sent more bytes than `item` holds did.
    virtual FetchFailure tooLarge(int item) const = 0;
    // `failure` of `item` at a place, as the user reads it.
    virtual FetchFailure told(int item, const FetchFailure &failure) const;
    // A place lacks `item`, or no place could serve it: whether the sink asks for something
    // else in its stead (TransferEngine::replace()); else it is a failure like any other.
    virtual bool replaceFailed(int item);
    // Checks under way whose bytes are held in memory; new requests wait for some of them.
    virtual int checking() const;
    // Work of the sink's still under way (checks, writes): the transfer ends after it.
    virtual int pending() const;
};

/*
 * Defaults for a sink without limits or checks of its own: requests start freely and failures pass
 * unchanged.
 */
#include "core/net/TransferSink.h"

bool TransferSink::mayStart(int) const
{
    return true;
}

void TransferSink::starting(int) {}

bool TransferSink::hasRoom() const
{
    return true;
}

QByteArray TransferSink::buffer(qsizetype size)
{
    // Left unfilled, as the engine reads into it and cuts it to the bytes read.
    return QByteArray(size, Qt::Uninitialized);
}

void TransferSink::discard(int, qint64, qint64) {}

void TransferSink::spanEnded(int) {}

void TransferSink::whole(const TransferWork &, int, qint64) {}

void TransferSink::answered(int, bool, int, qint64) {}

FetchFailure TransferSink::told(int, const FetchFailure &failure) const
{
    return failure;
}

bool TransferSink::replaceFailed(int)
{
    return false;
}

int TransferSink::checking() const
{
    return 0;
}

int TransferSink::pending() const
{
    // Nothing here then delays the engine's end.
    return 0;
}

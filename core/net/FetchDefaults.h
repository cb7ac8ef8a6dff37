#pragma once

#include <QList>
#include <QtGlobal>

// The figures every download starts from, written once: the loops and tools that fetch or
// publish files take these unless a caller (a test, say) sets its own.
struct FetchDefaults
{
    // Milliseconds a request may bring nothing before it is taken for hung.
    static constexpr int readTimeoutMs = 30000;
    // Milliseconds from the start of a connection until its request is sent.
    static constexpr int connectTimeoutMs = 15000;
    // Transfers of one piece of work at the last place left, the first included.
    static constexpr int attempts = 5;
    // Milliseconds before attempt 2, 3, ...; the last repeats.
    static QList<int> retryPauses() { return {1000, 2000, 4000, 8000}; }
    // A file larger than this is published with a piece list and, where several places hold
    // it, fetched from several at once: below it one connection is done before more would help.
    static constexpr qint64 piecedAbove = qint64(8) << 20;
    // Milliseconds a request may stay unsent by the connection before it is taken for lost.
    static constexpr int lostAfterMs = 2000;
    // Seconds a place may send nothing while it has work before the user is told so.
    static constexpr int silentShownAfterS = 5;
};

#pragma once

#include "core/net/FetchDefaults.h"

#include <QHash>
#include <QList>
#include <QString>

class FetchFailure;
class Mirrors;

// What to do about the places that hold one file (the manifest's folder and its mirrors) while
// it is fetched: where to ask, what to do after a failure, and which place is too slow to keep.
// It decides only: it opens no connection and reads no clock, so a loop that fetches asks it and
// does what it says, and a test drives it through tables with a clock of its own.
//
// A request a place declined as it closed its connection is asked of it again at once. A place
// that fails is dropped for the rest of the run while another serves the file (Mirrors
// tells so); the last place left is treated as a lone server: a transfer broken on the way is
// asked again after a pause, a few times, and anything else ends the work. A place that, busy
// for a few seconds, has brought less than a quarter of the fastest place's speed is dropped too.
class SourcePool
{
public:
    struct Policy
    {
        int attempts = FetchDefaults::attempts;          // of one piece of work at the last place
        QList<int> pauses = FetchDefaults::retryPauses(); // ms before attempt 2, 3, ...; the last repeats
        int damagedAttempts = 2;                    // damaged bytes from the last place: once more
    };

    struct Next
    {
        enum class Action {
            Retry,  // ask `place` again once `pauseMs` have passed
            Switch, // go on at once with `place`; this is no attempt of the work's
            Again,  // ask `place` again at once: it only closed its connection before it began
                    // the work; this is no attempt of the work's
            GiveUp, // the failure is the work's own
        };
        Action action = Action::GiveUp;
        int place = -1;
        int pauseMs = 0;
        bool operator==(const Next &) const = default;
    };

    // A place is judged for speed only after it has been busy this long.
    static constexpr qint64 judgedAfterMs = 3000;
    // Requests a place may refuse in a row (see FetchFailure::Kind::Refused), with no byte
    // served between, before a refusal counts as a failure: more than a loop keeps in flight,
    // so a connection's end alone never does; a server that refuses everything still ends.
    static constexpr int refusalsInARow = 256;

    SourcePool(Mirrors &places, const QString &url, Policy policy);

    const QString &url() const { return m_url; }
    const Policy &policy() const { return m_policy; }
    // The places that still serve the file, in the manifest's order; never none.
    QList<int> usable() const;
    // Where `place` serves the file.
    QString address(int place) const;

    // Attempt `attempt` (1 for the first) of one piece of work failed at `place`.
    Next failed(int place, const FetchFailure &failure, int attempt);
    // `place` failed for a reason of the loop's own (it sent another file than the piece list
    // says): dropped when another remains; whether it was.
    bool drop(int place, const QString &placeText);

    // Bytes `place` brought, for its speed and its share of the run.
    void served(int place, qint64 bytes);
    // The clock (ms, any origin) at which the work starts.
    void begin(qint64 nowMs);
    // The clock now; `busy` have work now, and the places that brought bytes since the last call
    // had work too (a place with several requests counts once). Returns the places dropped as
    // too slow.
    QList<int> measure(const QList<int> &busy, qint64 nowMs);
    // Bytes per second while it had work; 0 before it had any.
    double speed(int place) const;

private:
    struct Speed
    {
        qint64 bytes = 0;
        qint64 busyMs = 0;
        bool servedSinceMeasured = false;
    };

    Mirrors &m_places;
    QString m_url;
    Policy m_policy;
    QHash<int, Speed> m_speeds;
    QHash<int, int> m_refusals; // in a row, by place
    qint64 m_lastMs = 0;
};

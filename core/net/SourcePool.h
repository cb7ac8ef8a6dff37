#pragma once

#include "core/net/FetchDefaults.h"

#include <QHash>
#include <QList>
#include <QString>

#include <functional>

class FetchFailure;
class Mirrors;

// What to do about the places that hold one file (the manifest's folder and its mirrors) while
// it is fetched: where to ask, what to do after a failure, and which place is too slow to keep.
// It decides only: it opens no connection and reads no clock, and its jitter comes from a source
// the caller may give, so a loop that fetches asks it and does what it says, and a test drives it
// through tables with a clock of its own.
//
// A request a place declined as it closed its connection is asked of it again at once. A place
// that fails is dropped for the rest of the run while another serves the file (Mirrors
// tells so); the last place left is treated as a lone server: a transfer broken on the way is
// asked again after a pause, a few times, and anything else ends the work. A place that, busy
// for a few seconds, has brought less than a quarter of the fastest place's speed is dropped too.
//
// Under a crowd a host sheds load with a 503 or 429 and says when to come back (Retry-After).
// Such a place is not broken: the last place left is asked again once the wait it asked for
// (a second at least) has passed, and the pause for it lengthens as it keeps answering so. These answers are no
// attempts of the work's, so a player never fails while the host still serves some requests;
// only busyInARow of them from one place with no byte served between, or a wait longer than
// longestBusyWaitMs, count as a failure like any other status.
//
// Every pause is lengthened by up to half of itself at random, so that players the host turned
// away at one moment do not all come back at the same one.
//
// Damaged bytes may have come from a shared cache between (a school's proxy, a CDN's edge) rather
// than from the place: the next request for the work goes past the caches.
class SourcePool
{
public:
    struct Policy
    {
        int attempts = FetchDefaults::attempts;          // of one piece of work at the last place
        QList<int> pauses = FetchDefaults::retryPauses(); // ms before attempt 2, 3, ...; the last repeats
        int damagedAttempts = 2;                    // damaged bytes from the last place: once more
        // A fraction in [0, 1) for each pause; none: the system's random numbers.
        std::function<double()> jitter = {};
    };

    struct Next
    {
        enum class Action {
            Retry,  // ask `place` again once `pauseMs` have passed
            Switch, // go on at once with `place`; this is no attempt of the work's
            Again,  // ask `place` again at once: it only closed its connection before it began
                    // the work; this is no attempt of the work's
            Wait,   // ask `place` again once `pauseMs` have passed: it is busy and said when to
                    // come back; this is no attempt of the work's
            GiveUp, // the failure is the work's own
        };
        Action action = Action::GiveUp;
        int place = -1;
        int pauseMs = 0;
        // The bytes were damaged: the next request asks past any cache between
        // (FetchRequest::fixedContent).
        bool pastCaches = false;
        bool operator==(const Next &) const = default;
    };

    // A place is judged for speed only after it has been busy this long.
    static constexpr qint64 judgedAfterMs = 3000;
    // Requests a place may refuse in a row (see FetchFailure::Kind::Refused), with no byte
    // served between, before a refusal counts as a failure: more than a loop keeps in flight,
    // so a connection's end alone never does; a server that refuses everything still ends.
    static constexpr int refusalsInARow = 256;
    // Busy answers (FetchFailure::isBusy) the last place may give in a row, with no byte served
    // between, before one counts as a failure: at the pauses they bring, minutes of a host that
    // turns every request away, more than a loop keeps in flight many times over.
    static constexpr int busyInARow = 256;
    // A longer wait asked for is no moment of load but a host closed for now: a failure.
    static constexpr int longestBusyWaitMs = 10 * 60 * 1000;
    // A busy host asking for no wait at all is still left this long.
    static constexpr int shortestBusyWaitMs = 1000;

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

    // The policy's pause before attempt `attempt` + 1.
    int pauseAfter(int attempt) const;
    // `ms`, lengthened by up to half at random.
    int jittered(qint64 ms) const;

    Mirrors &m_places;
    QString m_url;
    Policy m_policy;
    QHash<int, Speed> m_speeds;
    QHash<int, int> m_refusals; // in a row, by place
    QHash<int, int> m_busy;     // busy answers in a row, by place
    qint64 m_lastMs = 0;
};

#pragma once

#include <QHash>
#include <QList>
#include <QSet>

#include <utility>

// What the requests of a loop that asks several places at once have done, to find what went
// wrong where Qt says nothing. It reads no clock: the loop gives the time (ms, any origin), so a
// test drives it with a clock of its own.
//
// - A place that has brought nothing for the read time-out while it had requests stalled: its
//   connections hang.
// - A request its connection never sent is lost. Qt 6.4 loses one that it hands to an HTTP/2
//   connection as the server closes it with a GOAWAY (nginx does every `keepalive_requests`):
//   the request is neither sent (requestSent never comes) nor refused, and nothing but its own
//   time-out would end it. Over HTTP/2 a request is sent at once on a live connection, so one
//   unsent for lostAfterMs is lost; over HTTP/1.1 one may wait its turn behind the requests on
//   the place's connections, so it is lost only once none of those is under way. Either way
//   only at a place that has answered in this run, so that a slow first connection is no loss.
class RequestWatch
{
public:
    struct Timing
    {
        int readTimeoutMs = 0;
        int lostAfterMs = 0;
    };

    explicit RequestWatch(Timing timing) : m_timing(timing) {}

    void made(quint64 request, int place, qint64 nowMs);
    // Handed to the connection (or, over HTTP/2, to a stream).
    void sent(quint64 request);
    // Its head came: the place answered, over HTTP/2 or not.
    void answered(quint64 request, bool http2, qint64 nowMs);
    // The place brought bytes.
    void brought(int place, qint64 nowMs);
    // Ended, withdrawn or given up: no longer watched.
    void ended(quint64 request);

    // The places whose requests brought nothing for the read time-out.
    QList<int> stalled(qint64 nowMs) const;
    // The requests lost now; each is no longer watched.
    QList<quint64> takeLost(qint64 nowMs);
    // Milliseconds `place` has brought nothing while it had requests; 0 while it has none.
    qint64 silentMs(int place, qint64 nowMs) const;
    // The places with requests.
    QList<int> busy() const;
    // The places with requests that have brought nothing for long enough to tell the user
    // (FetchDefaults::silentShownAfterS), each with its whole seconds of silence.
    QList<std::pair<int, int>> silences(qint64 nowMs) const;

private:
    struct Request
    {
        int place = 0;
        qint64 madeMs = 0;
        bool sent = false;
    };
    struct Place
    {
        int requests = 0;
        int underWay = 0;     // sent, not ended
        qint64 progressMs = 0; // last bytes, or when it was last given work while idle
        bool answered = false;
        bool http2 = false;
    };
    bool lost(const Request &request, qint64 nowMs) const;

    Timing m_timing;
    QHash<quint64, Request> m_requests;
    QHash<int, Place> m_places;
};

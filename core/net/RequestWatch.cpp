/*
 * Tracks requests by id with counts for each place beside them, so that hung places and unsent
 * requests can be found from the times the caller passes in. made() adds a request, sent() and
 * answered() move it on, and ended() takes its counts back. A place's entry stays after its last
 * request, so what it has shown about answering and HTTP/2 is remembered.
 */
#include "core/net/RequestWatch.h"

#include "core/net/FetchDefaults.h"

void RequestWatch::made(quint64 request, int place, qint64 nowMs)
{
    Place &at = m_places[place];
    // Its time without progress counts from its first request on.
    if (at.requests++ == 0)
        at.progressMs = nowMs;
    m_requests.insert(request, {place, nowMs});
}

void RequestWatch::sent(quint64 request)
{
    const auto found = m_requests.find(request);
    // A request counts in underWay once, however often it is reported, since ended() takes off
    // only one.
    if (found == m_requests.end() || found->sent)
        return;
    found->sent = true;
    ++m_places[found->place].underWay;
}

void RequestWatch::answered(quint64 request, bool http2, qint64 nowMs)
{
    const auto found = m_requests.find(request);
    if (found == m_requests.end())
        return;
    // An answer proves the request was sent, so it is counted as under way even if no sent() came
    // before.
    sent(request);
    Place &at = m_places[found->place];
    at.answered = true;
    at.http2 = at.http2 || http2;
    at.progressMs = nowMs;
}

void RequestWatch::brought(int place, qint64 nowMs)
{
    m_places[place].progressMs = nowMs;
}

void RequestWatch::ended(quint64 request)
{
    const auto found = m_requests.find(request);
    if (found == m_requests.end())
        return;
    Place &at = m_places[found->place];
    --at.requests;
    if (found->sent)
        --at.underWay;
    m_requests.erase(found);
}

QList<int> RequestWatch::stalled(qint64 nowMs) const
{
    QList<int> places;
    for (auto place = m_places.cbegin(); place != m_places.cend(); ++place) {
        if (place->requests > 0 && nowMs - place->progressMs >= m_timing.readTimeoutMs)
            places.append(place.key());
    }
    return places;
}

bool RequestWatch::lost(const Request &request, qint64 nowMs) const
{
    const Place &at = m_places[request.place];
    // Over HTTP/1.1 a single sent request still under way keeps the unsent ones at its place from
    // counting as lost.
    return !request.sent && nowMs - request.madeMs >= m_timing.lostAfterMs && at.answered
           && (at.http2 || at.underWay == 0);
}

QList<quint64> RequestWatch::takeLost(qint64 nowMs)
{
    QList<quint64> found;
    for (auto request = m_requests.cbegin(); request != m_requests.cend(); ++request) {
        if (lost(*request, nowMs))
            found.append(request.key());
    }
    // Collected first and ended afterwards, because ended() erases from the hash walked above.
    for (const quint64 request : std::as_const(found))
        ended(request);
    return found;
}

qint64 RequestWatch::silentMs(int place, qint64 nowMs) const
{
    const auto found = m_places.constFind(place);
    return found == m_places.cend() || found->requests == 0 ? 0 : nowMs - found->progressMs;
}

QList<int> RequestWatch::busy() const
{
    QList<int> places;
    for (auto place = m_places.cbegin(); place != m_places.cend(); ++place) {
        if (place->requests > 0)
            places.append(place.key());
    }
    return places;
}

QList<std::pair<int, int>> RequestWatch::silences(qint64 nowMs) const
{
    QList<std::pair<int, int>> told;
    for (const int place : busy()) {
        // Whole seconds are cut off, not rounded: a silence of 12900 ms is told as 12.
        if (const qint64 silent = silentMs(place, nowMs); silent >= FetchDefaults::silentShownAfterS * 1000)
            told.append({place, int(silent / 1000)});
    }
    return told;
}

#pragma once

#include <QHash>
#include <QSet>
#include <QtGlobal>

// How many requests for chunks a place is given at once, from what its answers showed: many
// once it answered over HTTP/2, where they share one connection and only many keep a distant
// line full; over HTTP/1.1 a few, pipelined (sent before the one ahead is answered) once its
// answers show a place whose round trips cost more than pipelining does. Each judgement holds
// for good: one answer may be slow for a busy moment of this machine or of the host, and one
// fast answer shows a near place.
class RequestsAtOnce
{
public:
    struct Settings
    {
        int parallel = 0;             // over HTTP/1.1
        int distantMs = 0;            // an answer that took this long is a distant place's
        int slowAnswersOfDistant = 0; // in a row, none faster
        int parallelPipelined = 0;    // at a distant place over HTTP/1.1
        int parallelOverHttp2 = 0;
    };

    explicit RequestsAtOnce(Settings settings) : m_settings(settings) {}

    // `place` answered a request, over HTTP/2 or not; `chunkTookMs`, for a chunk's, how long it
    // took (-1: not a chunk's).
    void answered(int place, bool http2, qint64 chunkTookMs);
    int at(int place) const;
    bool pipelined(int place) const;

private:
    struct Distance
    {
        bool near = false;   // one answer came in under distantMs
        int slowAnswers = 0; // answers that took distantMs or more, before any fast one
    };

    Settings m_settings;
    QSet<int> m_http2;
    QHash<int, Distance> m_distance; // over HTTP/1.1
};

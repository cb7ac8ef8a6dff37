/*
 * Keeps what the answers of each place showed and derives from it how many requests to give it.
 */
#include "core/store/RequestsAtOnce.h"

void RequestsAtOnce::answered(int place, bool http2, qint64 chunkTookMs)
{
    if (http2) {
        m_http2.insert(place);
        return;
    }
    Distance &distance = m_distance[place];
    if (chunkTookMs < 0 || distance.near || distance.slowAnswers >= m_settings.slowAnswersOfDistant)
        return;
    // With distantMs 100 and slowAnswersOfDistant 3, answers of 150, 120 and 90 ms make a place
    // near for good, while a third slow one settles it as distant.
    if (chunkTookMs < m_settings.distantMs)
        distance.near = true;
    else
        ++distance.slowAnswers;
}

int RequestsAtOnce::at(int place) const
{
    if (m_http2.contains(place))
        return m_settings.parallelOverHttp2;
    return pipelined(place) ? m_settings.parallelPipelined : m_settings.parallel;
}

bool RequestsAtOnce::pipelined(int place) const
{
    const Distance distance = m_distance.value(place);
    return !distance.near && distance.slowAnswers >= m_settings.slowAnswersOfDistant;
}

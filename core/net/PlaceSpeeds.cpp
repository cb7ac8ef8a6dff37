/*
 * Judges places by their average bytes per busy window and names those that lag far behind.
 * windowPassed() first credits the window to the busy places, then compares their averages.
 */
#include "core/net/PlaceSpeeds.h"

#include <algorithm>

namespace {

constexpr int windowsBeforeJudging = 3;

} // namespace

double PlaceSpeeds::speed(int place) const
{
    const Place counted = m_places.value(place);
    return double(counted.bytes) / std::max(counted.windowsBusy, 1);
}

QList<int> PlaceSpeeds::windowPassed(const QList<int> &busy)
{
    QList<int> working = busy; // a place with several requests counts once
    std::sort(working.begin(), working.end());
    working.erase(std::unique(working.begin(), working.end()), working.end());
    for (const int place : std::as_const(working))
        ++m_places[place].windowsBusy;
    double fastest = 0;
    // Idle places count here too, with the average they have reached.
    for (auto place = m_places.cbegin(); place != m_places.cend(); ++place)
        fastest = std::max(fastest, speed(place.key()));
    QList<int> slow;
    for (const int place : std::as_const(working)) {
        // Strictly below a quarter: against a fastest of 100, a speed of 24 is slow and 25 is not.
        if (m_places[place].windowsBusy >= windowsBeforeJudging && speed(place) * 4 < fastest)
            slow.append(place);
    }
    return slow;
}

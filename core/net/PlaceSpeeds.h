#pragma once

#include <QHash>
#include <QList>

// The speed of each place one download comes from, counted in one-second windows while the place
// has work, so that a place between two requests keeps its speed; and which places bring less
// than a quarter of the fastest one's, judged only after a few windows of their own.
class PlaceSpeeds
{
public:
    static constexpr int windowMs = 1000;

    void clear() { m_places.clear(); }
    void received(int place, qint64 bytes) { m_places[place].bytes += bytes; }
    // Bytes per window while it had work.
    double speed(int place) const;
    // A window has passed with `busy` places working (a place busy without a byte yet included):
    // the places among them to drop as too slow.
    QList<int> windowPassed(const QList<int> &busy);

private:
    struct Place
    {
        qint64 bytes = 0;
        int windowsBusy = 0;
    };
    QHash<int, Place> m_places;
};

#pragma once

#include <QHash>
#include <QList>
#include <QSet>

class QNetworkAccessManager;
class QObject;

// The connections a loop keeps to the places it asks: a manager of each place's own, so that
// the connections of one that hangs are dropped with it and nobody else's. The first place may
// begin on a manager the caller lends, whose connection an earlier request left open and warm.
//
// A place whose connection closes (a server that sent an HTTP/2 GOAWAY refuses the streams it
// did not begin) gets a new manager at once: Qt 6.4 loses a request handed to the closing
// connection, neither sending nor refusing it. The requests under way on the old one end there,
// and it goes once the last has. A place that keeps closing its connections (nginx sends a
// GOAWAY every `keepalive_requests`) is asked over several at once, in turn: each new connection
// costs its handshake and its slow start, which then overlap instead of following each other.
class PlaceConnections
{
public:
    // Closings after which a place is asked over mostAtOnce connections.
    static constexpr int closesOftenAfter = 2;
    static constexpr int mostAtOnce = 4;

    // The managers are children of `owner`.
    explicit PlaceConnections(QObject *owner) : m_owner(owner) {}

    // `network` (not ours) serves place 0 until its connections fail.
    void share(QNetworkAccessManager *network) { m_shared = network; }
    // The manager of the place's next request.
    QNetworkAccessManager &network(int place);
    // The place's connections hang: they are closed, with every request on them.
    void drop(int place);
    // `closing`, of `place`, closes: the place's next requests go over a new manager. Nothing
    // changes when the place has moved on from it already.
    void renew(int place, QNetworkAccessManager *closing);
    // `network` served a request that has ended; `inUse`: whether another still runs on it.
    void ended(QNetworkAccessManager *network, bool inUse);

private:
    struct Place
    {
        QList<QNetworkAccessManager *> networks;
        qsizetype next = 0; // the one whose turn it is
        int closings = 0;
    };
    QObject *m_owner;
    QHash<int, Place> m_places;
    QNetworkAccessManager *m_shared = nullptr;
    QSet<QNetworkAccessManager *> m_retired; // their places have new ones
};

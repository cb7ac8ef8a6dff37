/*
 * Hands out network managers per place and decides when one is thrown away. network() fills a
 * place's list up to the wanted number before it takes turns among them. renew() moves a closing
 * manager of our own to the retired set, and ended() deletes it once no request runs on it.
 */
#include "core/net/PlaceConnections.h"

#include "core/net/FetchFailure.h"

#include <QNetworkAccessManager>

QNetworkAccessManager &PlaceConnections::network(int place)
{
    Place &at = m_places[place];
    const qsizetype wanted = at.closings >= closesOftenAfter ? mostAtOnce : 1;
    if (at.networks.size() < wanted) {
        QNetworkAccessManager *made = nullptr;
        if (place == 0 && m_shared) {
            made = m_shared;
        } else {
            made = new QNetworkAccessManager(m_owner);
            FetchFailure::keepCertificateRefusals(*made);
        }
        at.networks.append(made);
        return *made;
    }
    return *at.networks[at.next++ % at.networks.size()];
}

void PlaceConnections::drop(int place)
{
    Place &at = m_places[place];
    for (QNetworkAccessManager *network : std::as_const(at.networks)) {
        // A lent manager belongs to the caller: its connections are cut, but it is not deleted.
        if (network == m_shared) {
            network->clearConnectionCache();
            m_shared = nullptr;
        } else {
            m_retired.remove(network);
            network->deleteLater();
        }
    }
    at.networks.clear();
}

void PlaceConnections::renew(int place, QNetworkAccessManager *closing)
{
    Place &at = m_places[place];
    // Several requests may report the same closing; the first takes the manager off the list, so
    // `closings` rises once for it.
    if (!at.networks.removeOne(closing))
        return;
    ++at.closings;
    if (closing == m_shared)
        m_shared = nullptr;
    else
        m_retired.insert(closing);
}

void PlaceConnections::ended(QNetworkAccessManager *network, bool inUse)
{
    if (inUse || !m_retired.remove(network))
        return;
    network->deleteLater();
}

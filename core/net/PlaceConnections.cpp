#include "core/net/PlaceConnections.h"

#include "core/net/FetchFailure.h"

#include <QNetworkAccessManager>

QNetworkAccessManager &PlaceConnections::network(int place)
{
    QNetworkAccessManager *&network = m_networks[place];
    if (!network && place == 0 && m_shared) {
        network = m_shared;
    } else if (!network) {
        network = new QNetworkAccessManager(m_owner);
        FetchFailure::keepCertificateRefusals(*network);
    }
    return *network;
}

void PlaceConnections::drop(int place)
{
    QNetworkAccessManager *network = m_networks.take(place);
    if (network && network == m_shared) {
        network->clearConnectionCache();
        m_shared = nullptr;
    } else if (network) {
        m_retired.remove(network);
        network->deleteLater();
    }
}

void PlaceConnections::renew(int place, QNetworkAccessManager *closing)
{
    const auto current = m_networks.constFind(place);
    if (current == m_networks.cend() || *current != closing)
        return;
    m_networks.remove(place);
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

/*
 * Declares the HTTP form of Transport, which ties each request number to its Qt reply and its
 * place. The requests share one table and one set of connections, and get() and end() keep the two
 * in step.
 */
#pragma once

#include "core/net/PlaceConnections.h"
#include "core/net/Transport.h"

#include <QHash>

class QNetworkAccessManager;
class QNetworkReply;

// A TransferEngine's requests over HTTP, each place over connections of its own (see
// PlaceConnections).
class HttpTransport : public Transport
{
    Q_OBJECT

public:
    explicit HttpTransport(QObject *parent = nullptr);
    ~HttpTransport() override;

    // Place 0 begins on `network`'s connections (see PlaceConnections::share).
    void shareConnections(QNetworkAccessManager *network) { m_connections.share(network); }

    quint64 get(const Request &request) override;
    RangeReply head(quint64 request) const override;
    bool http2(quint64 request) const override;
    qint64 available(quint64 request) const override;
    qint64 read(quint64 request, char *into, qint64 most) override;
    bool isFinished(quint64 request) const override;
    std::optional<FetchFailure> failure(quint64 request) const override;
    void end(quint64 request) override;
    void renew(quint64 request) override;
    void drop(int place) override;

private:
    // What is kept for a request between get() and end(). A default entry, with a null reply, is
    // what a lookup of an unknown number gives.
    struct Running
    {
        QNetworkReply *reply = nullptr;
        int place = 0;
    };

    PlaceConnections m_connections{this};
    QHash<quint64, Running> m_running;
    // The last number given out; get() raises it before use, so 0 names no request.
    quint64 m_made = 0;
};

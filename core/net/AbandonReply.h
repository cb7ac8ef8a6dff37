#pragma once

#include <QNetworkReply>

// Ends a request nobody waits for any more: none of its signals reaches `receiver` again, and it
// is deleted once Qt is done with it.
inline void abandonReply(QNetworkReply *reply, const QObject *receiver)
{
    reply->disconnect(receiver);
    reply->abort();
    reply->deleteLater();
}

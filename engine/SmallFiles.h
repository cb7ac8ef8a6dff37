#pragma once

#include "core/net/FetchFailure.h"
#include "core/net/FetchRequest.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <functional>
#include <optional>
#include <utility>

class Session;
class SourcePool;

// Small files fetched whole into memory, each cut at once beyond the size it may have: the
// manifest and its signature, piece lists, file indexes.
class SmallFiles
{
public:
    explicit SmallFiles(Session &session) : m_session(session) {}

    // Downloads `url` into `body`, cut at once beyond `largest` bytes; throws FetchFailure.
    void get(const QString &url, QByteArray &body, qint64 largest,
             FetchRequest::Caching caching = FetchRequest::Caching::Fresh);
    // A small file from the places of `pool`, each answer taken only once `check` passes it
    // (it throws a FetchFailure otherwise), going on as the pool says; nothing when no place
    // gave one. `failures` gets each place's failure, in order. With `caching` Shared (its hash
    // is known), a shared cache may answer but for the request after a damaged answer.
    using Check = std::function<void(const QByteArray &body, const QString &address)>;
    std::optional<QByteArray> fetch(SourcePool &pool, qint64 largest, FetchRequest::Caching caching,
                                    const Check &check,
                                    QList<std::pair<int, FetchFailure>> &failures);

private:
    Session &m_session;
};

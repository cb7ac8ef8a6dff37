/*
 * Downloads small files whole into memory, from one address or from the places of a pool. fetch()
 * has get() ask one place at a time, lets the caller's check judge the body, and leaves it to the
 * pool whether to go on and where. A bad answer travels as a FetchFailure, whether the connection,
 * the size limit or the check found it.
 */
#include "engine/SmallFiles.h"

#include "core/Wait.h"
#include "core/net/FetchFailure.h"
#include "core/net/PoolAnswer.h"
#include "core/net/SourcePool.h"
#include "engine/Session.h"

#include <QBuffer>
#include <QScopeGuard>

using namespace Qt::StringLiterals;

void SmallFiles::get(const QString &url, QByteArray &body, qint64 largest,
                     FetchRequest::Caching caching)
{
    HttpClient &http = m_session.http;
    QBuffer buffer(&body);
    buffer.open(QIODevice::WriteOnly);
    bool tooLarge = false;
    // The limit is watched through the progress signal while Get() runs: with 100 bytes allowed, a
    // report of 101 disconnects.
    const QMetaObject::Connection limit =
        QObject::connect(&http, &HttpClient::work, &m_session.events, [&](qint64 received) {
            if (received > largest && !tooLarge) {
                tooLarge = true;
                http.Disconnect();
            }
        });
    // The slot refers to local variables, so it must be gone before they are, also when Get()
    // throws.
    const auto unlimit = qScopeGuard([&] { QObject::disconnect(limit); });
    try {
        http.Get(url, buffer, caching);
    } catch (const FetchFailure &) {
        // The flag tells our own disconnect from a failure of the connection, which is passed on
        // unchanged.
        if (tooLarge)
            throw FetchFailure::damaged(u"sent more than %1 bytes"_s.arg(largest),
                                        u"The server sent more than %1 bytes for %2."_s.arg(largest).arg(url));
        throw;
    }
}

std::optional<QByteArray> SmallFiles::fetch(SourcePool &pool, qint64 largest,
                                            FetchRequest::Caching caching, const Check &check,
                                            QList<std::pair<int, FetchFailure>> &failures)
{
    // The pool must have a usable place here: constFirst() needs a list that is not empty.
    int place = pool.usable().constFirst();
    bool pastCaches = false;
    for (int attempt = 1;;) {
        QByteArray body;
        const QString address = pool.address(place);
        try {
            get(address, body, largest,
                caching == FetchRequest::Caching::Shared ? FetchRequest::fixedContent(pastCaches) : caching);
            // Counted before the check, so the bytes of a refused answer count as served too.
            pool.served(place, body.size());
            check(body, address);
            return body;
        } catch (const FetchFailure &failure) {
            failures.append({place, failure});
            Pause pause;
            std::optional<SourcePool::Next> next;
            const auto tell = PoolAnswer::telling([this](const QString &busy) { emit m_session.events.status(busy); });
            // The wait is the current operation, so cancel() can end it between two attempts.
            m_session.whileCurrent(pause, [&] { next = PoolAnswer::await(pool, place, failure, attempt, pause, tell); });
            if (!next || next->action == SourcePool::Next::Action::GiveUp)
                return std::nullopt;
            place = next->place;
            pastCaches = next->pastCaches;
        }
    }
}

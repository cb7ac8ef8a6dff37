/*
 * Passes the connection's signals on to the front end and keeps the state that jobs share: the
 * mirrors, the transfer size, the cancel flag and the current operation. `mirrors` is null until
 * freshMirrors() has run. Blocking work goes through whileCurrent(), which is how cancel() reaches
 * it, and progress from working threads returns through the event queue.
 */
#include "engine/Session.h"

#include "core/Cancellable.h"
#include "core/net/Mirrors.h"

#include <QCoreApplication>
#include <QScopeGuard>

#include <atomic>
#include <memory>
#include <utility>

using namespace Qt::StringLiterals;

Session::Session(EngineSignals &events, Platform &platform, QStringList trustedKeys)
    : events(events)
    , platform(platform)
    , trustedKeys(std::move(trustedKeys))
    , executablePath(QCoreApplication::applicationFilePath())
{
    updates[Base].Name = u"Base"_s;
    updates[Patch].Name = u"Patch"_s;
    updates[Fix].Name = u"Fix"_s;
    updates[Updater].Name = u"Varn Updater"_s;
    QObject::connect(&http, &HttpClient::workBegin, &events, [this](qint64 size) {
        // An unknown size is kept as -1, while the signal carries the value as it came.
        transferSize = size > 0 ? size : -1;
        emit this->events.transferBegin(size);
    });
    QObject::connect(&http, &HttpClient::work, &events, &EngineSignals::transferProgress);
    QObject::connect(&http, &HttpClient::silent, &events, &EngineSignals::silent);
    QObject::connect(&http, &HttpClient::workEnd, &events, &EngineSignals::transferEnd);
}

Mirrors &Session::freshMirrors()
{
    // Pointers and references to the mirrors of an earlier call end here.
    delete mirrors;
    mirrors = new Mirrors(updateUrl, mirrorFolders, &events);
    QObject::connect(mirrors, &Mirrors::note, &events, &EngineSignals::status);
    return *mirrors;
}

void Session::whileCurrent(Cancellable &operation, const std::function<void()> &work)
{
    m_current = &operation;
    // Clears the pointer also when `work` throws, so cancel() does not reach an operation that is
    // gone.
    const auto done = qScopeGuard([this] { m_current = nullptr; });
    work();
}

void Session::cancel()
{
    cancelRequested = true;
    // Also between two attempts, when no transfer runs; what has arrived is deleted.
    if (m_current)
        m_current->cancel();
}

// std::exchange sets the new limit and hands back the old one for the destructor. Two of these on
// one client must end in reverse order, or the wrong limits stay.
ConnectionLimits::ConnectionLimits(HttpClient &http, int connectTimeoutMs, int readTimeoutMs)
    : m_http(http)
    , m_connectTimeoutMs(std::exchange(http.ConnectTimeout, connectTimeoutMs))
    , m_readTimeoutMs(std::exchange(http.ReadTimeout, readTimeoutMs))
{
}

ConnectionLimits::~ConnectionLimits()
{
    m_http.ConnectTimeout = m_connectTimeoutMs;
    m_http.ReadTimeout = m_readTimeoutMs;
}

ConnectionLimits Session::installationLimits()
{
    // The caller has to hold the returned object: the earlier limits come back as soon as it is
    // destroyed.
    return ConnectionLimits(http, 1000, 100000);
}

void Session::tellBesides(const QString &text)
{
    emit events.status(text);
    m_toldBesides.append(text);
}

std::function<void(qint64, qint64)> Session::percentProgress()
{
    // Called from the working threads for every file or chunk: the window hears of whole
    // percents only, not of thousands of steps.
    auto shown = std::make_shared<std::atomic_int>(-1);
    return [&events = events, shown](qint64 done, qint64 total) {
        const int percent = total > 0 ? int(done * 100 / total) : 100;
        // The exchange is atomic, so of two threads reaching 33 percent together one tells it.
        // Starting from -1 lets 0 percent be told too.
        if (shown->exchange(percent) != percent)
            QMetaObject::invokeMethod(&events, [&events, percent] { emit events.stepProgress(percent, 100); },
                                      Qt::QueuedConnection);
    };
}

void Session::beginTransfer(qint64 size)
{
    transferSize = size;
    emit events.transferBegin(size);
}

void Session::endTransfer()
{
    transferSize = -1;
    emit events.transferEnd();
}

#include "engine/OffThread.h"

#include <QEventLoop>
#include <QMetaObject>

#include <thread>

void waitOffThread(const std::function<void()> &work)
{
    QEventLoop loop;
    std::thread worker([&] {
        work();
        // Queued: a quit posted before exec() starts is still seen by it.
        QMetaObject::invokeMethod(&loop, &QEventLoop::quit, Qt::QueuedConnection);
    });
    loop.exec(QEventLoop::ExcludeUserInputEvents);
    // A quitting application ends local loops at once; the work still finishes.
    worker.join();
}

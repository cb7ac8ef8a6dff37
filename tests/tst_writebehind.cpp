#include "core/net/WriteBehind.h"

#include <QBuffer>
#include <QtTest>

#include <condition_variable>
#include <mutex>

using namespace Qt::StringLiterals;

namespace {

// Holds every write until opened, as a disk the system holds back does.
class Gate
{
public:
    void pass()
    {
        std::unique_lock lock(m_mutex);
        m_changed.wait(lock, [this] { return m_open; });
    }
    void open()
    {
        {
            std::lock_guard lock(m_mutex);
            m_open = true;
        }
        m_changed.notify_all();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_open = false;
};

} // namespace

class TestWriteBehind : public QObject
{
    Q_OBJECT

private slots:
    void writesInOrderAndTellsEachOnItsOwnThread()
    {
        WriteBehind writer(1 << 20);
        QByteArray disk;
        QList<int> told;
        for (int piece = 0; piece < 200; ++piece) {
            QByteArray letters(10, char('a' + piece % 26));
            QBuffer source(&letters);
            source.open(QIODevice::ReadOnly);
            QByteArray data = writer.read(source, 10);
            writer.post(
                data,
                [&](const QByteArray &bytes) {
                    disk += bytes;
                    return QString();
                },
                [&, piece] {
                    QCOMPARE(QThread::currentThread(), thread());
                    told.append(piece);
                });
        }
        writer.finish();
        QCOMPARE(disk.size(), 2000);
        for (int piece = 0; piece < 200; ++piece)
            QCOMPARE(disk.mid(piece * 10, 10), QByteArray(10, char('a' + piece % 26)));
        QCOMPARE(told.size(), 200);
        QVERIFY(std::is_sorted(told.begin(), told.end()));
        QCOMPARE(writer.failure(), QString());
    }

    void aFailureStopsTheWritesAfterIt()
    {
        WriteBehind writer(1 << 20);
        int writes = 0;
        int told = 0;
        for (int piece = 0; piece < 5; ++piece) {
            writer.post(
                QByteArray(100, 'x'),
                [&](const QByteArray &) {
                    return ++writes == 3 ? u"No space left on device"_s : QString();
                },
                [&] { ++told; });
        }
        writer.finish();
        QCOMPARE(writer.failure(), u"No space left on device"_s);
        QCOMPARE(writes, 3);
        QCOMPARE(told, 2);
        writer.post(QByteArray(100, 'x'), [&](const QByteArray &) {
            ++writes;
            return QString();
        });
        writer.finish();
        QCOMPARE(writes, 3);
    }

    // The memory that waits for a held disk is bounded, pieces that fill little of their
    // buffers included, and the owner's thread goes on meanwhile.
    void fullOnceTheLimitWaitsAndTheOwnerGoesOn()
    {
        const qint64 limit = 64 * 1024;
        WriteBehind writer(limit);
        Gate disk;
        QByteArray written;
        qint64 held = 0;
        int pieces = 0;
        while (!writer.full()) {
            QVERIFY(held < limit);
            QByteArray small(100, 'y');
            QBuffer source(&small);
            source.open(QIODevice::ReadOnly);
            const QByteArray piece = writer.read(source, 4096);
            held += piece.capacity();
            writer.post(piece, [&](const QByteArray &bytes) {
                disk.pass();
                written += bytes;
                return QString();
            });
            ++pieces;
        }
        QVERIFY(held >= limit);

        int ticks = 0;
        QTimer ticker;
        connect(&ticker, &QTimer::timeout, this, [&] {
            if (++ticks == 5)
                disk.open();
        });
        ticker.start(5);
        writer.finish();
        QVERIFY(ticks >= 5);
        QVERIFY(!writer.full());
        QCOMPARE(written, QByteArray(pieces * 100, 'y'));
    }

    void buffersAreUsedAgain()
    {
        WriteBehind writer(1 << 20);
        QByteArray bytes(1 << 16, 'z');
        QBuffer source(&bytes);
        source.open(QIODevice::ReadOnly);
        QByteArray first = writer.read(source, 1 << 16);
        const char *memory = first.constData();
        writer.post(std::move(first), [](const QByteArray &) { return QString(); });
        writer.finish();
        source.seek(1 << 15);
        const QByteArray again = writer.read(source, 1 << 16);
        QCOMPARE(again.constData(), memory);
        QCOMPARE(again, bytes.sliced(1 << 15));
    }
};

QTEST_GUILESS_MAIN(TestWriteBehind)
#include "tst_writebehind.moc"

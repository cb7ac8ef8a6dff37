/*
 * Pins the 64-bit game id computed from a sourcemod's folder name, once as a whole value and once
 * by its bit fields.
 */
#include "core/game/SteamGameId.h"

#include <QtTest>

class TestSteamGameId : public QObject
{
    Q_OBJECT

private slots:
    void varnGameIdMatchesSteam()
    {
        QCOMPARE(SteamGameId::forSourceMod(u"varngame"), Q_UINT64_C(13860825492548204582));
    }

    void layoutOfTheId()
    {
        const quint64 id = SteamGameId::forSourceMod(u"anothermod", 215);
        // The app id passed in comes back from bits 0 to 23.
        QCOMPARE(id & 0xFFFFFFu, 215u);
        QCOMPARE((id >> 24) & 0xFFu, 1u);
        QVERIFY(id >> 63);
    }
};

QTEST_APPLESS_MAIN(TestSteamGameId)
#include "tst_steamgameid.moc"

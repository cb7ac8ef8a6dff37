/*
 * Checks how Steam's sourcemods folder is located in a Linux home, how paths written inside the
 * Flatpak sandbox turn into host paths, and how the choice among several Steams is worded. The
 * search test builds a throwaway home from a row's lines, runs the search on it and compares the
 * result with paths expanded against the same folder. The other two tests work on plain values and
 * need no files. A row's choice travels as an int and is cast from or to Choice where it is used.
 */
#include "core/game/SteamLocations.h"
#include "tests/support/SteamHome.h"

#include <QTemporaryDir>
#include <QtTest>

using namespace Qt::StringLiterals;
using SteamLocations::Choice;

namespace {

// A ~ in these constants stands for the test's temporary home, which SteamHome::expanded puts in
// place before results are compared.
const QString mods = u"/steamapps/sourcemods"_s;
const QString native = u"~/.local/share/Steam"_s;
const QString nativeRegistry = u"~/.steam/registry.vdf"_s;
const QString flatpakHome = u"~/.var/app/com.valvesoftware.Steam"_s;
const QString flatpak = flatpakHome + u"/.local/share/Steam"_s;
const QString flatpakOlder = flatpakHome + u"/data/Steam"_s;
const QString flatpakRegistry = flatpakHome + u"/.steam/registry.vdf"_s;
const QString snap = u"~/snap/steam/common/.local/share/Steam"_s;
const QString snapRegistry = u"~/snap/steam/common/.steam/registry.vdf"_s;

// What each kind of Steam leaves in the home. Steam's installer links ~/.steam/steam (and in
// the sandbox, the sandbox's own) to Steam's folder; the Flatpak's link, written inside the
// sandbox, points at the native folder when followed on the host.
const QStringList nativeSteam{nativeRegistry + u": SteamPath="_s + native, native + mods + u'/',
                              u"~/.steam/steam -> "_s + native};
// SteamPath is written as the sandbox sees it, ~/.local/share/Steam, while the folder really sits
// below flatpakHome. With a native Steam present too, taking that value unmapped would lead to the
// native folder instead.
const QStringList flatpakSteam{flatpakRegistry + u": SteamPath="_s + native, flatpak + mods + u'/',
                               flatpakHome + u"/.steam/steam -> "_s + native};

} // namespace

class TestSteamLocations : public QObject
{
    Q_OBJECT

private slots:
    void steamIsFoundAsPlayersHaveIt_data()
    {
        QTest::addColumn<QStringList>("home");     // SteamHome's lines
        QTest::addColumn<QString>("taken");        // the sourcemods folder; empty: none found
        QTest::addColumn<QStringList>("others");
        QTest::addColumn<int>("choice");

        // A varngame folder inside sourcemods is all that marks a Steam as holding the mod.
        const auto holdsVarn = [](const QString &steam) { return steam + mods + u"/varngame/"_s; };
        const int only = int(Choice::Only);

        QTest::newRow("native") << nativeSteam << native + mods << QStringList() << only;
        QTest::newRow("Flatpak") << flatpakSteam << flatpak + mods << QStringList() << only;
        // Here the registry already gives the path below flatpakHome, so it must not be moved into
        // the sandbox's home a second time.
        QTest::newRow("Flatpak, older layout")
            << QStringList{flatpakRegistry + u": SteamPath="_s + flatpakOlder, flatpakOlder + mods + u'/'}
            << flatpakOlder + mods << QStringList() << only;
        QTest::newRow("Snap")
            << QStringList{snapRegistry + u": SteamPath="_s + snap, snap + mods + u'/',
                           u"~/snap/steam/common/.steam/steam -> "_s + snap}
            << snap + mods << QStringList() << only;
        // Without a registry file the folder has to be found by its location alone.
        QTest::newRow("Debian's package, no registry file yet")
            << QStringList{u"~/.steam/debian-installation/steamapps/"_s}
            << u"~/.steam/debian-installation"_s + mods << QStringList() << only;
        QTest::newRow("UTF-8 path")
            << QStringList{nativeRegistry + u": SteamPath=~/игры/Steam"_s, u"~/игры/Steam/"_s}
            << u"~/игры/Steam"_s + mods << QStringList() << only;

        // Native is the first choice when nothing else decides, so taking the Flatpak here shows
        // that holding the mod outweighs the order.
        QTest::newRow("native and Flatpak: the one holding Varn")
            << nativeSteam + flatpakSteam + QStringList{holdsVarn(flatpak)} << flatpak + mods
            << QStringList{native + mods} << int(Choice::HoldsMod);
        // The order alone would give the same folder; the expected HoldsMod is what proves the
        // reason.
        QTest::newRow("native and Flatpak: native holds Varn")
            << nativeSteam + flatpakSteam + QStringList{holdsVarn(native)} << native + mods
            << QStringList{flatpak + mods} << int(Choice::HoldsMod);
        // The native sourcemods path is still listed among the others although that folder does
        // not exist.
        QTest::newRow("empty native folder beside Flatpak: the one with sourcemods")
            << QStringList{native + u"/"_s} + flatpakSteam << flatpak + mods
            << QStringList{native + mods} << int(Choice::HasSourcemods);
        // The returned path need not exist: steamapps/sourcemods is appended to the first Steam
        // found, and native comes before Snap.
        QTest::newRow("neither has sourcemods: the first found")
            << QStringList{native + u"/"_s, snap + u"/"_s} << native + mods
            << QStringList{snap + mods} << int(Choice::FoundFirst);

        // A Steam folder that does not exist is no candidate at all, so it is missing from the
        // others and the choice stays Only.
        QTest::newRow("leftover native file naming a folder that is gone")
            << QStringList{nativeRegistry + u": SteamPath=~/gone/Steam"_s} + flatpakSteam
            << flatpak + mods << QStringList() << only;
        // A registry file that fails to parse must not end the search before the Flatpak is
        // reached.
        QTest::newRow("malformed native file")
            << QStringList{nativeRegistry + u" = \"Registry\" { \"HKCU\" {"_s} + flatpakSteam
            << flatpak + mods << QStringList() << only;
        // Reading /proc/self/mem from its start fails even for root, which taking away read
        // permission would not achieve.
        QTest::newRow("unreadable native file")
            << QStringList{nativeRegistry + u" -> /proc/self/mem"_s} + flatpakSteam
            << flatpak + mods << QStringList() << only;
        // The link dangles, since its target is never created. Finding nothing is reported as an
        // empty path with the choice left at Only.
        QTest::newRow("no Steam at all")
            << QStringList{u"~/.steam/"_s, u"~/.steam/steam -> ~/.local/share/Steam"_s}
            << QString() << QStringList() << only;

        // Steam on Linux writes its own sourcemods folder with a Windows separator, and the
        // Flatpak's as the sandbox sees it.
        QTest::newRow("SourceModInstallPath")
            << QStringList{nativeRegistry + u": SteamPath=~/.local/share/Steam, "
                                            u"SourceModInstallPath=~/mods\\sourcemods"_s,
                           native + u"/"_s}
            << u"~/mods/sourcemods"_s << QStringList() << only;
        // Two conversions combine: ~/mods\sourcemods gets a forward slash, then moves below
        // flatpakHome, giving ~/.var/app/com.valvesoftware.Steam/mods/sourcemods.
        QTest::newRow("Flatpak's SourceModInstallPath")
            << QStringList{flatpakRegistry + u": SteamPath=~/.local/share/Steam, "
                                             u"SourceModInstallPath=~/mods\\sourcemods"_s,
                           flatpak + u"/"_s}
            << flatpakHome + u"/mods/sourcemods"_s << QStringList() << only;
        // A drive-letter path means nothing on Linux, so the search falls back to
        // steamapps/sourcemods under SteamPath.
        QTest::newRow("SourceModInstallPath not a path here")
            << QStringList{nativeRegistry + u": SteamPath=~/.local/share/Steam, "
                                            u"SourceModInstallPath=C:\\Steam\\steamapps\\sourcemods"_s,
                           native + u"/"_s}
            << native + mods << QStringList() << only;
    }
    void steamIsFoundAsPlayersHaveIt()
    {
        QFETCH(QStringList, home);
        QFETCH(QString, taken);
        QFETCH(QStringList, others);
        QFETCH(int, choice);

        // The temporary folder plays the home and is deleted when the row ends, so rows cannot
        // affect one another.
        QTemporaryDir dir;
        SteamHome::build(dir.path(), home);
        const SteamLocations::Found found = SteamLocations::find(dir.path());
        QCOMPARE(found.sourcemods, SteamHome::expanded(taken, dir.path()));
        QStringList expectedOthers;
        for (const QString &other : others)
            expectedOthers.append(SteamHome::expanded(other, dir.path()));
        // The lists are compared element by element, so the order of the others counts as well.
        QCOMPARE(found.others, expectedOthers);
        QCOMPARE(int(found.choice), choice);
        // This holds for each row, including the one without Steam: searched tells a search that
        // found nothing from one that never ran.
        QVERIFY(found.searched);
    }

    void flatpakPathsAreMappedToTheHost_data()
    {
        QTest::addColumn<QString>("written");
        QTest::addColumn<QString>("host");
        const QString sandbox = u"/home/me/.var/app/com.valvesoftware.Steam"_s;
        QTest::newRow("in the sandbox's home") << u"/home/me/.local/share/Steam"_s
                                               << sandbox + u"/.local/share/Steam"_s;
        // This path lacks the slash that ends the home argument, so a bare prefix test against
        // "/home/me/" would miss it.
        QTest::newRow("the home itself") << u"/home/me"_s << sandbox;
        // This path also lies below the home, so mapping it blindly would repeat the .var/app
        // part.
        QTest::newRow("already the host's path") << sandbox + u"/data/Steam"_s
                                                 << sandbox + u"/data/Steam"_s;
        QTest::newRow("a shared library outside the home") << u"/mnt/games/Steam"_s
                                                           << u"/mnt/games/Steam"_s;
        // "/home/meg" begins with the letters of "/home/me", so the match has to end at a folder
        // boundary.
        QTest::newRow("another home that starts alike") << u"/home/meg/Steam"_s
                                                        << u"/home/meg/Steam"_s;
    }
    void flatpakPathsAreMappedToTheHost()
    {
        QFETCH(QString, written);
        QFETCH(QString, host);
        // The home is passed with a trailing slash, yet the expected paths contain no doubled one.
        QCOMPARE(SteamLocations::hostPathFromFlatpak(written, u"/home/me/"_s), host);
    }

    void choiceNoteNamesTheOneTakenAndTheOthers_data()
    {
        QTest::addColumn<int>("choice");
        QTest::addColumn<QStringList>("others");
        QTest::addColumn<QString>("note");
        // With a single Steam there was nothing to choose, so the note is empty.
        QTest::newRow("one found") << int(Choice::Only) << QStringList() << QString();
        QTest::newRow("it holds Varn")
            << int(Choice::HoldsMod) << QStringList{u"/n/sourcemods"_s}
            << u"Steam was found in 2 places; using \"/f/sourcemods\" (it holds Varn). "
               u"Also found: \"/n/sourcemods\"."_s;
        // The count includes the folder taken: two others make 3 places. The others are quoted and
        // joined with commas in their given order.
        QTest::newRow("it has a sourcemods folder")
            << int(Choice::HasSourcemods) << QStringList{u"/n/sourcemods"_s, u"/s/sourcemods"_s}
            << u"Steam was found in 3 places; using \"/f/sourcemods\" (none holds Varn, and it is "
               u"the first with a sourcemods folder). Also found: \"/n/sourcemods\", "
               u"\"/s/sourcemods\"."_s;
        QTest::newRow("found first")
            << int(Choice::FoundFirst) << QStringList{u"/n/sourcemods"_s}
            << u"Steam was found in 2 places; using \"/f/sourcemods\" (none has a sourcemods "
               u"folder yet, and it was found first). Also found: \"/n/sourcemods\"."_s;
    }
    void choiceNoteNamesTheOneTakenAndTheOthers()
    {
        QFETCH(int, choice);
        QFETCH(QStringList, others);
        QFETCH(QString, note);
        SteamLocations::Found found;
        // Found is filled by hand, so the wording is tested without any search; these paths need
        // not exist.
        found.sourcemods = u"/f/sourcemods"_s;
        found.choice = Choice(choice);
        found.others = others;
        QCOMPARE(SteamLocations::choiceNote(found), note);
    }
};

QTEST_GUILESS_MAIN(TestSteamLocations)
#include "tst_steamlocations.moc"

#include "platform/posix/PosixPlatform.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

using namespace Qt::StringLiterals;

namespace {

const QString native = u"/.steam/registry.vdf"_s;
const QString flatpak = u"/.var/app/com.valvesoftware.Steam/.steam/registry.vdf"_s;

QByteArray registryNaming(const char *steamPath)
{
    return QByteArray("\"Registry\" { \"HKCU\" { \"Software\" { \"Valve\" { \"Steam\" {\n"
                      "  \"SteamPath\" \"")
           + steamPath + "\"\n} } } } }\n";
}

} // namespace

class TestPosixPlatform : public QObject
{
    Q_OBJECT

private slots:
    void steamRegistryFile_data()
    {
        QTest::addColumn<QByteArray>("nativeFile");  // empty: absent
        QTest::addColumn<QByteArray>("flatpakFile"); // empty: absent
        QTest::addColumn<QString>("steamPath");

        QTest::newRow("native Steam") << registryNaming("/home/me/.local/share/Steam")
                                      << QByteArray() << u"/home/me/.local/share/Steam"_s;
        QTest::newRow("Flatpak Steam") << QByteArray()
                                       << registryNaming("/home/me/.var/app/Steam")
                                       << u"/home/me/.var/app/Steam"_s;
        QTest::newRow("native wins") << registryNaming("/native") << registryNaming("/flatpak")
                                     << u"/native"_s;
        QTest::newRow("UTF-8 path") << registryNaming("/home/\xD0\xB8\xD0\xB3\xD1\x80\xD0\xBE\xD0\xBA/Steam")
                                    << QByteArray() << u"/home/игрок/Steam"_s;
        QTest::newRow("malformed native file") << "\"Registry\" {"_ba
                                               << registryNaming("/flatpak") << QString();
        QTest::newRow("no Steam") << QByteArray() << QByteArray() << QString();
    }
    void steamRegistryFile()
    {
        QFETCH(QByteArray, nativeFile);
        QFETCH(QByteArray, flatpakFile);
        QFETCH(QString, steamPath);

        QTemporaryDir home;
        for (const auto &[path, bytes] : {std::pair{native, nativeFile}, std::pair{flatpak, flatpakFile}}) {
            if (bytes.isEmpty())
                continue;
            QDir().mkpath(QFileInfo(home.path() + path).path());
            QFile file(home.path() + path);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(bytes);
        }
        const PosixPlatform platform(home.path());
        QCOMPARE(platform.readRegistryString(Platform::RegistryRoot::CurrentUser,
                                             u"Software\\Valve\\Steam"_s, u"SteamPath"_s),
                 steamPath);
    }

    void unreadableRegistryFileGivesNothing()
    {
        QTemporaryDir home;
        QDir().mkpath(home.path() + u"/.steam"_s);
        QVERIFY(QFile::link(u"/proc/self/mem"_s, home.path() + native));
        const PosixPlatform platform(home.path());
        QCOMPARE(platform.readRegistryString(Platform::RegistryRoot::CurrentUser,
                                             u"Software\\Valve\\Steam"_s, u"SteamPath"_s),
                 QString());
    }

    void sevenZipIsFound_data()
    {
        QTest::addColumn<QStringList>("onPath");
        QTest::addColumn<QString>("besideProgram"); // a 7zz in the updater's own folder: "", "runnable", "not runnable"
        QTest::addColumn<QString>("found");         // a name on the path, or "beside"
        QTest::newRow("p7zip's 7z") << QStringList{u"7z"_s, u"7zz"_s} << QString() << u"7z"_s;
        QTest::newRow("7-Zip's 7zz") << QStringList{u"7zz"_s, u"7za"_s} << QString() << u"7zz"_s;
        QTest::newRow("stand-alone 7za") << QStringList{u"7za"_s} << QString() << u"7za"_s;
        QTest::newRow("none") << QStringList{} << QString() << QString();
        QTest::newRow("only the bundled 7zz") << QStringList{} << u"runnable"_s << u"beside"_s;
        QTest::newRow("the system's before the bundled")
            << QStringList{u"7za"_s} << u"runnable"_s << u"7za"_s;
        QTest::newRow("a bundled 7zz that cannot run") << QStringList{} << u"not runnable"_s << QString();
    }
    void sevenZipIsFound()
    {
        QFETCH(QStringList, onPath);
        QFETCH(QString, besideProgram);
        QFETCH(QString, found);
        QTemporaryDir bin;
        QTemporaryDir programFolder;
        const auto writeProgram = [](const QString &path, bool runnable) {
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write("#!/bin/sh\n");
            file.setPermissions(QFile::ReadOwner | QFile::WriteOwner
                                | (runnable ? QFile::ExeOwner : QFile::Permissions()));
        };
        for (const QString &program : onPath)
            writeProgram(bin.filePath(program), true);
        if (!besideProgram.isEmpty())
            writeProgram(programFolder.filePath(u"7zz"_s), besideProgram == u"runnable"_s);
        const QByteArray path = qgetenv("PATH");
        qputenv("PATH", bin.path().toUtf8());
        const QString program = PosixPlatform(QString(), programFolder.path()).sevenZipProgram();
        qputenv("PATH", path);
        QCOMPARE(program, found.isEmpty()       ? QString()
                          : found == u"beside"_s ? programFolder.filePath(u"7zz"_s)
                                                 : bin.filePath(found));
    }

    void runAndWaitTellsTheExitCode_data()
    {
        QTest::addColumn<QString>("program");
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<int>("exitCode"); // -1: no exit code
        QTest::newRow("success") << u"/bin/sh"_s << QStringList{u"-c"_s, u"exit 0"_s} << 0;
        QTest::newRow("fatal error") << u"/bin/sh"_s << QStringList{u"-c"_s, u"exit 2"_s} << 2;
        QTest::newRow("arguments arrive whole")
            << u"/bin/sh"_s << QStringList{u"-c"_s, u"[ \"$1\" = 'a \"b\" c' ] && exit 7"_s, u"sh"_s, u"a \"b\" c"_s} << 7;
        QTest::newRow("cannot be started") << u"/nonexistent/7z"_s << QStringList{} << -1;
        QTest::newRow("crashed") << u"/bin/sh"_s << QStringList{u"-c"_s, u"kill -SEGV $$"_s} << -1;
    }
    void runAndWaitTellsTheExitCode()
    {
        QFETCH(QString, program);
        QFETCH(QStringList, arguments);
        QFETCH(int, exitCode);
        PosixPlatform platform{QString()};
        const std::optional<int> result = platform.runAndWait(program, {arguments, QString()}, true);
        QCOMPARE(result.value_or(-1), exitCode);
    }

    // A program that fails says why in its last lines: those stay for the message, the rest goes.
    void runAndReadKeepsTheEndOfTheErrors()
    {
        PosixPlatform platform{QString()};
        QByteArray output;
        const ProgramEnd end = platform.runAndRead(
            u"/bin/sh"_s,
            {{u"-c"_s, u"echo listed; for i in $(seq 2000); do echo \"noise $i\" >&2; done; "
                       u"echo 'ERROR: x.7z : No space left on device' >&2; exit 2"_s},
             QString()},
            [&](QByteArrayView piece) { output += piece; });
        QCOMPARE(end.exitCode, 2);
        QCOMPARE(output, "listed\n"_ba);
        QCOMPARE(end.errorOutput,
                 u"noise 1998 noise 1999 noise 2000 ERROR: x.7z : No space left on device"_s);
    }
};

QTEST_MAIN(TestPosixPlatform)
#include "tst_posixplatform.moc"

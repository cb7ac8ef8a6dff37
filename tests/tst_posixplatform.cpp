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
};

QTEST_APPLESS_MAIN(TestPosixPlatform)
#include "tst_posixplatform.moc"

// The engine's state and the local installation: folders and the installed version.

#include "engine/UpdateEngine.h"

#include "core/game/GameFolders.h"
#include "core/text/TextFile.h"

#include <QCoreApplication>
#include <QFileInfo>

using namespace Qt::StringLiterals;

// Sets up the state that one session works on and finds out which version is installed. The
// constructor labels the records and passes the HTTP client's signals on as the engine's own, so
// front ends need to connect only to the engine. The game path must be set before the installed
// version is read.
UpdateEngine::UpdateEngine(Platform &platform, QStringList trustedKeys, QObject *parent)
    : QObject(parent)
    , m_platform(platform)
    , m_trustedKeys(std::move(trustedKeys))
    , m_executablePath(QCoreApplication::applicationFilePath())
{
    m_updates[Base].Name = u"Base"_s;
    m_updates[Patch].Name = u"Patch"_s;
    m_updates[Fix].Name = u"Fix"_s;
    m_updates[Updater].Name = u"Varn Updater"_s;
    connect(&m_http, &HttpClient::workBegin, this, [this](qint64 size) {
        // Stored before the signal, so a slot calling transferSize() gets this transfer's value;
        // an announced 0 becomes -1 here but is still emitted as 0.
        m_transferSize = size > 0 ? size : -1;
        emit transferBegin(size);
    });
    connect(&m_http, &HttpClient::work, this, &UpdateEngine::transferProgress);
    connect(&m_http, &HttpClient::workEnd, this, &UpdateEngine::transferEnd);
    connect(&m_http, &HttpClient::silent, this, &UpdateEngine::silent);
}

QString UpdateEngine::defaultAppFolder(const Platform &platform)
{
    const QChar separator = platform.pathSeparator();
    // The closing separator is needed: names such as Update.cfg are appended directly.
    return platform.appDataFolder() + separator + u"Varn"_s + separator;
}

bool UpdateEngine::readInstalledVersion()
{
    const QChar separator = m_platform.pathSeparator();
    const QString modFolder = m_gamePath + separator + GameFolders::modFolderName + separator;
    const QString versionFile = modFolder + u"version.txt"_s;
    const QString gameFile = modFolder + u"bin"_s + separator + m_platform.clientLibraryName();

    if (QFileInfo(versionFile).isFile()) {
        const QStringList versions = TextFile::valuesNamed(TextFile::load(versionFile), u"version"_s);
        // Of several version lines the last wins; with none, an earlier read's version stays and
        // decides the result.
        if (!versions.isEmpty())
            m_installedVersion = versions.last();
        return !m_installedVersion.isEmpty();
    }
    if (QFileInfo(gameFile).isFile()) {
        // Saved first: if writing throws, the remembered version is unchanged.
        TextFile::save(versionFile, {u"version=1.0.0"_s});
        m_installedVersion = u"1.0.0"_s;
        return true;
    }
    return false;
}

// The engine's state and the local installation: folders and the installed version.

#include "engine/UpdateEngine.h"

#include "core/game/GameFolders.h"
#include "core/text/TextFile.h"
#include "engine/UpdateCheck.h"

#include <QFileInfo>

using namespace Qt::StringLiterals;

UpdateEngine::UpdateEngine(Platform &platform, QStringList trustedKeys, QObject *parent)
    : QObject(parent)
    , m_session(platform, std::move(trustedKeys))
{
    connect(&m_session, &Session::transferBegin, this, &UpdateEngine::transferBegin);
    connect(&m_session, &Session::transferProgress, this, &UpdateEngine::transferProgress);
    connect(&m_session, &Session::transferEnd, this, &UpdateEngine::transferEnd);
    connect(&m_session, &Session::stepProgress, this, &UpdateEngine::stepProgress);
    connect(&m_session, &Session::stepEnd, this, &UpdateEngine::stepEnd);
    connect(&m_session, &Session::status, this, &UpdateEngine::status);
    connect(&m_session, &Session::sourcesStatus, this, &UpdateEngine::sourcesStatus);
}

QString UpdateEngine::defaultAppFolder(const Platform &platform)
{
    const QChar separator = platform.pathSeparator();
    return platform.appDataFolder() + separator + u"Varn"_s + separator;
}

bool UpdateEngine::readInstalledVersion()
{
    const QChar separator = m_session.platform.pathSeparator();
    const QString modFolder = m_session.gamePath + separator + GameFolders::modFolderName + separator;
    const QString versionFile = modFolder + u"version.txt"_s;
    const QString gameFile = modFolder + u"bin"_s + separator + m_session.platform.clientLibraryName();

    if (QFileInfo(versionFile).isFile()) {
        const QStringList versions = TextFile::valuesNamed(TextFile::load(versionFile), u"version"_s);
        if (!versions.isEmpty())
            m_session.installedVersion = versions.last();
        return !m_session.installedVersion.isEmpty();
    }
    if (QFileInfo(gameFile).isFile()) {
        TextFile::save(versionFile, {u"version=1.0.0"_s});
        m_session.installedVersion = u"1.0.0"_s;
        return true;
    }
    return false;
}

CheckReport UpdateEngine::check()
{
    return UpdateCheck(m_session).check();
}

QString UpdateEngine::rememberedMirrorsFile(const QString &appFolder)
{
    return UpdateCheck::rememberedMirrorsFile(appFolder);
}

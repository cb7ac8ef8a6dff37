// The session facade: the local installation (folders and the installed version), and each call
// handed to the job that does it.

#include "engine/UpdateEngine.h"

#include "core/game/GameFolders.h"
#include "core/net/Mirrors.h"
#include "core/net/PackageFile.h"
#include "core/text/TextFile.h"
#include "engine/ApplyStep.h"
#include "engine/PackageInstall.h"
#include "engine/TreeSync.h"
#include "engine/UpdateCheck.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QUrl>

using namespace Qt::StringLiterals;

UpdateEngine::UpdateEngine(Platform &platform, QStringList trustedKeys, QObject *parent)
    : EngineSignals(parent)
    , m_session(*this, platform, std::move(trustedKeys))
{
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

namespace {

bool isWebPage(const QString &address)
{
    const QUrl page(address, QUrl::StrictMode);
    return page.isValid() && !page.host().isEmpty()
           && (page.scheme() == u"http"_s || page.scheme() == u"https"_s);
}

} // namespace

CheckReport UpdateEngine::check()
{
    return UpdateCheck(m_session).check();
}

QString UpdateEngine::rememberedMirrorsFile(const QString &appFolder)
{
    return UpdateCheck::rememberedMirrorsFile(appFolder);
}

QString UpdateEngine::recoverInterruptedInstallation()
{
    return ApplyStep::recoverInterrupted(m_session.gamePath);
}

InstallReport UpdateEngine::install(const ComponentUpdate &record)
{
    m_session.cancelRequested = false;
    m_session.toldBesides().clear();
    m_session.freshMirrors();
    InstallReport report = installComponent(record);
    report.served = m_session.mirrors->sources();
    if (report.result == InstallReport::Result::Installed && !m_session.toldBesides().isEmpty()) {
        QStringList notes = m_session.toldBesides();
        if (!report.note.isEmpty())
            notes.prepend(report.note);
        report.note = notes.join(u'\n');
    }
    return report;
}

InstallReport UpdateEngine::installComponent(const ComponentUpdate &record)
{
    if (record.Type == u"Manual"_s) {
        // A web page is what a manual package is; an unauthenticated manifest must not get a
        // local program or another scheme opened.
        if (isWebPage(record.File))
            return {InstallReport::Result::ManualPage, record.File};
        return {InstallReport::Result::ManualPageRefused,
                u"The manual update's address is no web page: "_s + record.File};
    }
    // The Linux build's program has no extension to tell it by.
    if (record.Name == m_session.updates[Updater].Name || PackageFile::extension(record.File) == u".exe"_s) {
        const InstallReport report = PackageInstall(m_session).downloadUpdater(record);
        if (report.result == InstallReport::Result::UpdaterDownloaded)
            m_stagedUpdater = report.detail;
        return report;
    }
    TreeSync tree(m_session);
    if (!tree.leadsTo(record))
        return PackageInstall(m_session).install(record);
    QString whyNot;
    if (std::optional<InstallReport> synced = tree.install(whyNot))
        return *synced;
    const QString note = u"The file store could not serve the update (%1); the package was "
                         u"downloaded instead."_s.arg(whyNot);
    emit status(note);
    InstallReport report = PackageInstall(m_session).install(record);
    report.note = note;
    return report;
}

VerifyReport UpdateEngine::verify()
{
    return TreeSync(m_session).verify();
}

InstallReport UpdateEngine::repair()
{
    return TreeSync(m_session).repair();
}

void UpdateEngine::cancel()
{
    m_session.cancel();
}

void UpdateEngine::abort()
{
    cancel();
    m_session.http.Disconnect();
}

void UpdateEngine::startUpdaterReplacement(bool restart)
{
    m_session.platform.startUpdaterReplacement(m_stagedUpdater, m_session.executablePath,
                                               QCoreApplication::applicationPid(), restart);
}

// The update check: the manifest, the package sizes, the updater's own update, the decision.

#include "engine/UpdateCheck.h"

#include "core/Exception.h"
#include "core/net/SourcePool.h"
#include "core/program/SelfReplacement.h"
#include "core/text/Manifest.h"
#include "core/text/TextFile.h"
#include "core/text/VersionOrder.h"
#include "core/trust/ManifestTrust.h"
#include "core/trust/TrustStore.h"
#include "engine/Session.h"
#include "engine/SmallFiles.h"

#include <QDateTime>
#include <QFile>
#include <QScopeGuard>

using namespace Qt::StringLiterals;

namespace {

const QString lineBreak = u"\r\n"_s;

QString cannotCheck(const QString &reason)
{
    return u"Error: "_s + reason + lineBreak + u"Cannot check the update."_s;
}

bool namesAVersion(const QStringList &lines, Manifest::UpdaterKeys updaterKeys)
{
    ComponentUpdates named;
    Manifest::read(lines, named, updaterKeys);
    return std::any_of(named.begin(), named.end(),
                       [](const ComponentUpdate &update) { return !update.Version.isEmpty(); });
}

} // namespace

CheckReport UpdateCheck::check()
{
    CheckReport report;
    const QString manifestCopy = m_session.appFolder + u"Update.cfg"_s;
    // On every way out, so that no later check can take an old copy for its own.
    const auto removeCopy = qScopeGuard([&] { QFile::remove(manifestCopy); });

    QByteArray body;
    if (!fetchManifest(body, report))
        return report;
    TextFile::saveScratch(manifestCopy, body);
    const QStringList lines = TextFile::load(manifestCopy);
    // An error page or a broken file is no manifest, and must change no record.
    if (!namesAVersion(lines, m_session.platform.updaterKeys())) {
        report.reason = u"The update information names no version."_s;
        report.error = cannotCheck(report.reason);
        return report;
    }
    report.changelog = Manifest::read(lines, m_session.updates, m_session.platform.updaterKeys());
    m_session.tree = Manifest::tree(lines);
    m_session.mirrorFolders = Manifest::mirrors(lines);
    // Only a signed manifest may name where the next one is asked for.
    if (!m_session.trustedKeys.isEmpty())
        rememberMirrors(m_session.mirrorFolders);
    askSizes();
    report.updater = updaterUpdate(report.updaterNote);
    report.decision = UpdateDecision::decide(m_session.installedVersion, m_session.updates);
    for (const Component component : {Base, Patch, Fix})
        m_session.updates[component].ButtonCaption = report.decision.captions[component];
    report.manifestRead = true;
    return report;
}

bool UpdateCheck::fetchManifest(QByteArray &body, CheckReport &report)
{
    // A manifest is a few kilobytes; a server sending gigabytes must not fill the memory.
    constexpr qint64 largestManifest = 1 << 20;
    // A mirror is no more trusted than any server: its manifest must carry a valid signature,
    // and the rollback guard keeps an older one out. Without keys there is nothing to check.
    QStringList remembered;
    if (!m_session.trustedKeys.isEmpty()) {
        try {
            remembered = Manifest::mirrors(TextFile::load(rememberedMirrorsFile(m_session.appFolder)));
        } catch (const Exception &) {
            // None remembered, or unreadable: the manifest's own address is all there is.
        }
    }
    Mirrors places(m_session.updateUrl, remembered);
    QObject::connect(&places, &Mirrors::note, &m_session.events, &EngineSignals::status);
    // One answer from each place: a check against a server that is down must not wait.
    SourcePool pool(places, m_session.updateUrl, {1, {}, 1});
    // What the manifest's own address did is what the user is told: it is the one they know.
    CheckReport ownFailure;
    QList<std::pair<int, FetchFailure>> failures;
    const std::optional<QByteArray> fetched = SmallFiles(m_session).fetch(
        pool, largestManifest, FetchRequest::Caching::Fresh, [&](const QByteArray &answer, const QString &address) {
            CheckReport attempt;
            if (acceptManifest(answer, fetchSignature(address), attempt))
                return;
            if (address == m_session.updateUrl)
                ownFailure = attempt;
            throw FetchFailure::damaged(u"sent a manifest that was refused"_s, attempt.reason);
        }, failures);
    if (fetched) {
        body = *fetched;
        return true;
    }
    for (const auto &[place, failure] : std::as_const(failures)) {
        if (place != 0 || ownFailure.refused)
            continue;
        ownFailure.reason = failure.message();
        ownFailure.error = failure.kind() == FetchFailure::Kind::Closed ? failure.message()
                                                                        : cannotCheck(failure.message());
    }
    report.refused = ownFailure.refused;
    report.reason = ownFailure.reason;
    report.error = ownFailure.error;
    return false;
}

bool UpdateCheck::acceptManifest(const QByteArray &body, const QByteArray &signature,
                                  CheckReport &report)
{
    if (m_session.trustedKeys.isEmpty())
        return true;
    const ManifestTrust::Verdict verdict =
        ManifestTrust::judge(body, signature, m_session.trustedKeys,
                             TrustStore::newestTimestamp(m_session.appFolder),
                             QDateTime::currentDateTimeUtc().date());
    if (!verdict.accepted) {
        report.refused = true;
        report.error = ManifestTrust::refusalMessage();
        report.reason = report.error + u" ("_s + verdict.reason + u')';
        return false;
    }
    // A genuinely signed but older manifest, replayed later, must not be taken.
    TrustStore::remember(m_session.appFolder, verdict.timestamp);
    return true;
}

QByteArray UpdateCheck::fetchSignature(const QString &manifestAddress)
{
    if (m_session.trustedKeys.isEmpty())
        return {};
    // A signature file is a few hundred bytes; a server sending more is not sending one.
    constexpr qint64 largestSignature = 4096;
    QByteArray signature;
    try {
        SmallFiles(m_session).get(manifestAddress + u".minisig"_s, signature, largestSignature);
    } catch (const FetchFailure &) {
        return {}; // missing, unreadable or too large: judged as no signature
    }
    return signature;
}

QString UpdateCheck::rememberedMirrorsFile(const QString &appFolder)
{
    return appFolder + u"Mirrors.cfg"_s;
}

void UpdateCheck::rememberMirrors(const QStringList &mirrors) const
{
    const QString file = rememberedMirrorsFile(m_session.appFolder);
    try {
        if (mirrors.isEmpty())
            QFile::remove(file);
        else
            TextFile::save(file, Manifest::mirrorLines(mirrors));
    } catch (const Exception &) {
        // Not remembered: the next check asks the manifest's own address only, as without.
    }
}

void UpdateCheck::askSizes()
{
    m_session.updates[Base].SizeMB = 0;
    for (const Component component : {Patch, Fix, Updater}) {
        // Unknown (-1) when neither the server nor the manifest tells.
        qint64 length = m_session.updates[component].Size;
        try {
            // A release without this system's updater names no file to ask about.
            if (!m_session.updates[component].File.isEmpty()) {
                // A package its hash fixes has a fixed size too: a cache may tell it.
                m_session.http.Head(m_session.updates[component].File,
                                    m_session.updates[component].SHA256.isEmpty()
                                        ? FetchRequest::Caching::Fresh
                                        : FetchRequest::Caching::Shared);
                if (m_session.http.ContentLength() >= 0)
                    length = m_session.http.ContentLength();
            }
        } catch (const FetchFailure &) {
            // One server that cannot answer HEAD must not keep every update away.
        }
        m_session.updates[component].SizeMB = length < 0 ? -1.0f : float(double(length) / 1048576.0);
    }
}

CheckReport::UpdaterUpdate UpdateCheck::updaterUpdate(QString &note) const
{
    const QString &offered = m_session.updates[Updater].Version;
    if (!VersionOrder::isBelow(m_session.platform.toEightBit(m_session.platform.updaterVersion()),
                               m_session.platform.toEightBit(offered)))
        return CheckReport::UpdaterUpdate::None;
    // Asking first and failing after the download would leave the question coming back at
    // every check.
    const SelfReplacement::Replaceability replaceability =
        SelfReplacement::replaceability(m_session.executablePath);
    if (replaceability == SelfReplacement::Replaceability::Replaceable)
        return CheckReport::UpdaterUpdate::Offered;
    note = SelfReplacement::cannotReplaceNote(replaceability, offered, m_session.executablePath,
                                              m_session.updates[Updater].File);
    return CheckReport::UpdaterUpdate::NotReplaceable;
}

// The update check: the manifest, the package sizes, the updater's own update, the decision.

#include "engine/UpdateEngine.h"

#include "core/trust/ManifestTrust.h"
#include "core/Wait.h"
#include "core/program/SelfReplacement.h"
#include "core/net/PoolAnswer.h"
#include "core/text/TextFile.h"
#include "core/text/Manifest.h"
#include "core/trust/TrustStore.h"
#include "core/text/VersionOrder.h"

#include <QBuffer>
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

CheckReport UpdateEngine::check()
{
    CheckReport report;
    const QString manifestCopy = m_appFolder + u"Update.cfg"_s;
    // On every way out, so that no later check can take an old copy for its own.
    const auto removeCopy = qScopeGuard([&] { QFile::remove(manifestCopy); });

    QByteArray body;
    if (!fetchManifest(body, report))
        return report;
    TextFile::saveScratch(manifestCopy, body);
    const QStringList lines = TextFile::load(manifestCopy);
    // An error page or a broken file is no manifest, and must change no record.
    if (!namesAVersion(lines, m_platform.updaterKeys())) {
        report.reason = u"The update information names no version."_s;
        report.error = cannotCheck(report.reason);
        return report;
    }
    report.changelog = Manifest::read(lines, m_updates, m_platform.updaterKeys());
    m_tree = Manifest::tree(lines);
    m_mirrorFolders = Manifest::mirrors(lines);
    // Only a signed manifest may name where the next one is asked for.
    if (!m_trustedKeys.isEmpty())
        rememberMirrors(m_mirrorFolders);
    askSizes();
    report.updater = updaterUpdate(report.updaterNote);
    report.decision = UpdateDecision::decide(m_installedVersion, m_updates);
    for (const Component component : {Base, Patch, Fix})
        m_updates[component].ButtonCaption = report.decision.captions[component];
    report.manifestRead = true;
    return report;
}

void UpdateEngine::getSmallFile(const QString &url, QByteArray &body, qint64 largest)
{
    QBuffer buffer(&body);
    buffer.open(QIODevice::WriteOnly);
    bool tooLarge = false;
    const QMetaObject::Connection limit =
        connect(&m_http, &HttpClient::work, this, [&](qint64 received) {
            if (received > largest && !tooLarge) {
                tooLarge = true;
                m_http.Disconnect();
            }
        });
    const auto unlimit = qScopeGuard([&] { disconnect(limit); });
    try {
        m_http.Get(url, buffer);
    } catch (const FetchFailure &) {
        if (tooLarge)
            throw FetchFailure::damaged(u"sent more than %1 bytes"_s.arg(largest),
                                        u"The server sent more than %1 bytes for %2."_s.arg(largest).arg(url));
        throw;
    }
}

std::optional<QByteArray> UpdateEngine::fetchSmallFile(SourcePool &pool, qint64 largest,
                                                       const SmallFileCheck &check,
                                                       QList<std::pair<int, FetchFailure>> &failures)
{
    int place = pool.usable().constFirst();
    for (int attempt = 1;;) {
        QByteArray body;
        const QString address = pool.address(place);
        try {
            getSmallFile(address, body, largest);
            pool.served(place, body.size());
            check(body, address);
            return body;
        } catch (const FetchFailure &failure) {
            failures.append({place, failure});
            Pause pause;
            std::optional<SourcePool::Next> next;
            whileCurrent(pause, [&] { next = PoolAnswer::await(pool, place, failure, attempt, pause); });
            if (!next || next->action == SourcePool::Next::Action::GiveUp)
                return std::nullopt;
            place = next->place;
        }
    }
}

bool UpdateEngine::fetchManifest(QByteArray &body, CheckReport &report)
{
    // A manifest is a few kilobytes; a server sending gigabytes must not fill the memory.
    constexpr qint64 largestManifest = 1 << 20;
    // A mirror is no more trusted than any server: its manifest must carry a valid signature,
    // and the rollback guard keeps an older one out. Without keys there is nothing to check.
    QStringList remembered;
    if (!m_trustedKeys.isEmpty()) {
        try {
            remembered = Manifest::mirrors(TextFile::load(rememberedMirrorsFile(m_appFolder)));
        } catch (const Exception &) {
            // None remembered, or unreadable: the manifest's own address is all there is.
        }
    }
    Mirrors places(m_updateUrl, remembered);
    connect(&places, &Mirrors::note, this, &UpdateEngine::status);
    // One answer from each place: a check against a server that is down must not wait.
    SourcePool pool(places, m_updateUrl, {1, {}, 1});
    // What the manifest's own address did is what the user is told: it is the one they know.
    CheckReport ownFailure;
    QList<std::pair<int, FetchFailure>> failures;
    const std::optional<QByteArray> fetched = fetchSmallFile(
        pool, largestManifest, [&](const QByteArray &answer, const QString &address) {
            CheckReport attempt;
            if (acceptManifest(answer, fetchSignature(address), attempt))
                return;
            if (address == m_updateUrl)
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

bool UpdateEngine::acceptManifest(const QByteArray &body, const QByteArray &signature,
                                  CheckReport &report)
{
    if (m_trustedKeys.isEmpty())
        return true;
    const ManifestTrust::Verdict verdict =
        ManifestTrust::judge(body, signature, m_trustedKeys,
                             TrustStore::newestTimestamp(m_appFolder),
                             QDateTime::currentDateTimeUtc().date());
    if (!verdict.accepted) {
        report.refused = true;
        report.error = ManifestTrust::refusalMessage();
        report.reason = report.error + u" ("_s + verdict.reason + u')';
        return false;
    }
    // A genuinely signed but older manifest, replayed later, must not be taken.
    TrustStore::remember(m_appFolder, verdict.timestamp);
    return true;
}

QByteArray UpdateEngine::fetchSignature(const QString &manifestAddress)
{
    if (m_trustedKeys.isEmpty())
        return {};
    // A signature file is a few hundred bytes; a server sending more is not sending one.
    constexpr qint64 largestSignature = 4096;
    QByteArray signature;
    try {
        getSmallFile(manifestAddress + u".minisig"_s, signature, largestSignature);
    } catch (const FetchFailure &) {
        return {}; // missing, unreadable or too large: judged as no signature
    }
    return signature;
}

QString UpdateEngine::rememberedMirrorsFile(const QString &appFolder)
{
    return appFolder + u"Mirrors.cfg"_s;
}

void UpdateEngine::rememberMirrors(const QStringList &mirrors) const
{
    const QString file = rememberedMirrorsFile(m_appFolder);
    try {
        if (mirrors.isEmpty())
            QFile::remove(file);
        else
            TextFile::save(file, Manifest::mirrorLines(mirrors));
    } catch (const Exception &) {
        // Not remembered: the next check asks the manifest's own address only, as without.
    }
}

void UpdateEngine::askSizes()
{
    m_updates[Base].SizeMB = 0;
    for (const Component component : {Patch, Fix, Updater}) {
        // Unknown (-1) when neither the server nor the manifest tells.
        qint64 length = m_updates[component].Size;
        try {
            // A release without this system's updater names no file to ask about.
            if (!m_updates[component].File.isEmpty()) {
                m_http.Head(m_updates[component].File);
                if (m_http.ContentLength() >= 0)
                    length = m_http.ContentLength();
            }
        } catch (const FetchFailure &) {
            // One server that cannot answer HEAD must not keep every update away.
        }
        m_updates[component].SizeMB = length < 0 ? -1.0f : float(double(length) / 1048576.0);
    }
}

CheckReport::UpdaterUpdate UpdateEngine::updaterUpdate(QString &note) const
{
    const QString &offered = m_updates[Updater].Version;
    if (!VersionOrder::isBelow(m_platform.toEightBit(m_platform.updaterVersion()),
                               m_platform.toEightBit(offered)))
        return CheckReport::UpdaterUpdate::None;
    // Asking first and failing after the download would leave the question coming back at
    // every check.
    const SelfReplacement::Replaceability replaceability =
        SelfReplacement::replaceability(m_executablePath);
    if (replaceability == SelfReplacement::Replaceability::Replaceable)
        return CheckReport::UpdaterUpdate::Offered;
    note = SelfReplacement::cannotReplaceNote(replaceability, offered, m_executablePath,
                                              m_updates[Updater].File);
    return CheckReport::UpdaterUpdate::NotReplaceable;
}

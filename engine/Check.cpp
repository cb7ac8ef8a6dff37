// The update check: the manifest, the package sizes, the updater's own update, the decision.

#include "engine/UpdateEngine.h"

#include "core/trust/ManifestTrust.h"
#include "core/archive/SelfReplacement.h"
#include "core/text/TextFile.h"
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

bool namesAVersion(const QStringList &lines)
{
    ComponentUpdates named;
    Manifest::read(lines, named);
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
    if (!fetchManifest(body, report) || !acceptManifest(body, report))
        return report;
    TextFile::saveScratch(manifestCopy, body);
    const QStringList lines = TextFile::load(manifestCopy);
    // An error page or a broken file is no manifest, and must change no record.
    if (!namesAVersion(lines)) {
        report.reason = u"The update information names no version."_s;
        report.error = cannotCheck(report.reason);
        return report;
    }
    report.changelog = Manifest::read(lines, m_updates);
    m_tree = Manifest::tree(lines);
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
    } catch (const HttpError &) {
        if (tooLarge)
            throw HttpError(u"The server sent more than %1 bytes for %2."_s.arg(largest).arg(url));
        throw;
    }
}

bool UpdateEngine::fetchManifest(QByteArray &body, CheckReport &report)
{
    // A manifest is a few kilobytes; a server sending gigabytes must not fill the memory.
    constexpr qint64 largestManifest = 1 << 20;
    try {
        getSmallFile(m_updateUrl, body, largestManifest);
    } catch (const HttpConnectionClosed &error) {
        report.reason = error.message();
        report.error = error.message();
        return false;
    } catch (const HttpError &error) {
        report.reason = error.message();
        report.error = cannotCheck(error.message());
        return false;
    }
    return true;
}

bool UpdateEngine::acceptManifest(const QByteArray &body, CheckReport &report)
{
    if (m_trustedKeys.isEmpty())
        return true;
    const ManifestTrust::Verdict verdict =
        ManifestTrust::judge(body, fetchSignature(), m_trustedKeys,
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

QByteArray UpdateEngine::fetchSignature()
{
    // A signature file is a few hundred bytes; a server sending more is not sending one.
    constexpr qint64 largestSignature = 4096;
    QByteArray signature;
    try {
        getSmallFile(m_updateUrl + u".minisig"_s, signature, largestSignature);
    } catch (const HttpError &) {
        return {}; // missing, unreadable or too large: judged as no signature
    }
    return signature;
}

void UpdateEngine::askSizes()
{
    m_updates[Base].SizeMB = 0;
    for (const Component component : {Patch, Fix, Updater}) {
        // Unknown (-1) when neither the server nor the manifest tells.
        qint64 length = m_updates[component].Size;
        try {
            m_http.Head(m_updates[component].File);
            if (m_http.ContentLength() >= 0)
                length = m_http.ContentLength();
        } catch (const HttpError &) {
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

/*
 * Runs a fetched manifest through a chain of checks and returns at the first that fails, with its
 * reason. The signature comes first, then the age of its timestamp, then the expiry date, so the
 * manifest's text is decoded only after a trusted key has vouched for it.
 */
#include "core/trust/ManifestTrust.h"

#include "core/text/Manifest.h"
#include "core/trust/Minisign.h"
#include "core/text/TextFile.h"

#include <optional>

using namespace Qt::StringLiterals;

namespace ManifestTrust {

QString refusalMessage()
{
    return u"The update information could not be verified; nothing was changed."_s;
}

Verdict judge(const QByteArray &manifest, const QByteArray &signatureFile,
              const QStringList &trustedKeys, qint64 newestAccepted, const QDate &todayUtc)
{
    // TrustStore::remember writes nothing for timestamp 0, since the stored value is at least 0.
    if (trustedKeys.isEmpty())
        return {true, QString(), 0};
    if (signatureFile.isEmpty())
        return {false, u"the manifest has no signature"_s, 0};

    const Minisign::Verification verification =
        Minisign::verify(manifest, signatureFile, trustedKeys);
    if (!verification.accepted)
        return {false, verification.reason, 0};
    // Tested before the age check, which would report the -1 as an older manifest.
    if (verification.timestamp < 0)
        return {false, u"the signature carries no timestamp"_s, 0};
    if (verification.timestamp < newestAccepted)
        return {false, u"the manifest is older than one already used (signed at "_s
                           + QString::number(verification.timestamp) + u", newest "_s
                           + QString::number(newestAccepted) + u')',
                0};

    const std::optional<QDate> expires = Manifest::expires(TextFile::decode(manifest));
    // Must precede the comparison below, which needs a real date; without a value both checks are
    // skipped.
    if (expires && !expires->isValid())
        return {false, u"the manifest's Expires value is not a date (YYYY-MM-DD)"_s, 0};
    // The Expires day itself is still accepted.
    if (expires && todayUtc > *expires)
        return {false, u"the manifest expired on "_s + expires->toString(u"yyyy-MM-dd"_s), 0};
    return {true, QString(), verification.timestamp};
}

} // namespace ManifestTrust

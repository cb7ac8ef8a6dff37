#pragma once

#include <QByteArray>
#include <QDate>
#include <QString>
#include <QStringList>

// Whether a fetched manifest may be used. A build that trusts no key takes every manifest as
// before signatures existed (no signature is needed, Expires is not read). A build that trusts
// keys takes a manifest only when the signature file beside it (<manifest URL>.minisig) was
// made by one of them, its trusted comment is intact and carries a timestamp no older than the
// newest one accepted before, and the manifest has not expired.
namespace ManifestTrust {

struct Verdict
{
    bool accepted = false;
    // Why not, in a few words for the command line and logs; empty when accepted.
    QString reason;
    // The accepted signature's timestamp, to remember (TrustStore) once the manifest is taken;
    // 0 when no key is trusted.
    qint64 timestamp = 0;
};

// The one sentence a person sees for every refusal.
QString refusalMessage();

// `signatureFile` is empty when there was none. `newestAccepted` is TrustStore's timestamp; a
// signature as old as it is taken (the same manifest checked again). The manifest has expired
// when `todayUtc` is after its Expires date; with keys, an Expires value that is no date
// refuses the manifest.
Verdict judge(const QByteArray &manifest, const QByteArray &signatureFile,
              const QStringList &trustedKeys, qint64 newestAccepted, const QDate &todayUtc);

} // namespace ManifestTrust

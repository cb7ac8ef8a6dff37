#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <optional>

// Signatures in the format of the minisign tool (Ed25519, through libsodium).
//
// A public key is the base64 line of a .pub file: "Ed", an 8-byte key id, the 32-byte key.
// A signature file has four lines:
//   untrusted comment: <anything>
//   base64 of "Ed" or "ED", the signer's key id, the 64-byte signature
//   trusted comment: <text>
//   base64 of the 64-byte global signature over (signature || text)
// "Ed" signs the message itself (minisign -l), "ED" its BLAKE2b-512 hash (minisign's default).
// minisign writes the trusted comment "timestamp:<seconds>\tfile:<name>[\thashed]".
namespace Minisign {

struct PublicKey
{
    QByteArray keyId; // 8 bytes, as stored
    QByteArray key;   // 32 bytes
};

struct Signature
{
    bool prehashed = false; // "ED": the signature covers the message's BLAKE2b-512 hash
    QByteArray keyId;       // 8 bytes, as stored
    QByteArray signature;   // 64 bytes
    QByteArray trustedComment; // the text after "trusted comment: ", as bytes
    QByteArray globalSignature; // 64 bytes
};

struct Verification
{
    bool accepted = false;
    QString reason;         // why not, for logs and the command line; empty when accepted
    QString trustedComment; // the signed comment once its global signature holds, else empty
    qint64 timestamp = -1;  // its timestamp: value; -1 when it has none
};

// The base64 line of a .pub file; surrounding white space is ignored. std::nullopt for anything
// else (bad base64, wrong length, an algorithm other than "Ed").
std::optional<PublicKey> parsePublicKey(const QString &line);

// A .minisig file; lines may end in LF or CR LF. std::nullopt for anything malformed, with
// `error` (when given) telling what.
std::optional<Signature> parseSignature(const QByteArray &file, QString *error = nullptr);

// The key id as minisign prints it: the little-endian number in upper-case hex, without
// leading zeros.
QString keyIdText(const QByteArray &keyId);

// The timestamp:N field of a trusted comment; -1 when there is none or it is no number.
qint64 timestampIn(const QByteArray &trustedComment);

// Accepted when `signatureFile` is well formed, made by the trusted key (base64 lines, as in
// parsePublicKey) whose id it names, and both its signature over `message` and its global
// signature over the trusted comment hold. Keys that do not parse are skipped.
Verification verify(const QByteArray &message, const QByteArray &signatureFile,
                    const QStringList &trustedKeys);

} // namespace Minisign

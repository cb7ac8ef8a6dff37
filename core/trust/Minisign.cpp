/*
 * Parses minisign keys and signature files and checks them against a message with libsodium.
 * verify drives the rest: it parses the signature file, looks for trusted keys with the same id,
 * checks the signature over the message or its hash, and then the global signature over the
 * trusted comment. The comment and its timestamp are handed out only after both hold. The parsers
 * fix the length of every key and signature, and the libsodium calls rely on those lengths.
 */
#include "core/trust/Minisign.h"

#include "core/text/TextFile.h"

#include <QRegularExpression>

#include <sodium.h>

#include <algorithm>

using namespace Qt::StringLiterals;

namespace Minisign {

namespace {

constexpr qsizetype keyIdBytes = 8;
constexpr QByteArrayView untrustedPrefix = "untrusted comment: ";
constexpr QByteArrayView trustedPrefix = "trusted comment: ";

bool sodiumReady()
{
    // sodium_init returns 1 when the library was already started, so only a negative result is a
    // failure. The static keeps the first outcome for later calls.
    static const bool ready = sodium_init() >= 0;
    return ready;
}

// Strict base64 (padding required, nothing else on the line) of exactly `size` bytes.
std::optional<QByteArray> decodeBase64(QByteArrayView text, qsizetype size)
{
    if (!sodiumReady())
        return std::nullopt;
    QByteArray bytes(size, Qt::Uninitialized);
    size_t decoded = 0;
    // The null ignore list lets no character be skipped, and the null end pointer makes unparsed
    // trailing text an error. A shorter text still decodes without error, hence the comparison
    // with `size`.
    if (sodium_base642bin(reinterpret_cast<unsigned char *>(bytes.data()), size_t(bytes.size()),
                          text.constData(), size_t(text.size()), nullptr, &decoded, nullptr,
                          sodium_base64_VARIANT_ORIGINAL)
            != 0
        || qsizetype(decoded) != size)
        return std::nullopt;
    return bytes;
}

const unsigned char *bytesOf(const QByteArray &bytes)
{
    return reinterpret_cast<const unsigned char *>(bytes.constData());
}

// Expects a 64-byte signature and a 32-byte key; the lengths are not checked here, the parsers
// guarantee them.
bool signatureHolds(const QByteArray &signature, const QByteArray &message, const QByteArray &key)
{
    return crypto_sign_verify_detached(bytesOf(signature), bytesOf(message),
                                       static_cast<unsigned long long>(message.size()),
                                       bytesOf(key))
           == 0;
}

QByteArray blake2b512(const QByteArray &message)
{
    // The largest output size is 64 bytes, which gives the 512-bit hash; the null key makes it
    // unkeyed.
    QByteArray hash(crypto_generichash_BYTES_MAX, Qt::Uninitialized);
    crypto_generichash(reinterpret_cast<unsigned char *>(hash.data()), size_t(hash.size()),
                       bytesOf(message), static_cast<unsigned long long>(message.size()), nullptr, 0);
    return hash;
}

Verification refused(const QString &reason)
{
    return {false, reason, QString(), -1};
}

} // namespace

std::optional<PublicKey> parsePublicKey(const QString &line)
{
    // 2 + 8 + 32 = 42 bytes, that is 56 base64 characters.
    const std::optional<QByteArray> bytes =
        decodeBase64(line.trimmed().toLatin1(), 2 + keyIdBytes + crypto_sign_PUBLICKEYBYTES);
    if (!bytes || !bytes->startsWith("Ed"))
        return std::nullopt;
    return PublicKey{bytes->sliced(2, keyIdBytes), bytes->sliced(2 + keyIdBytes)};
}

std::optional<Signature> parseSignature(const QByteArray &file, QString *error)
{
    auto fail = [error](const QString &why) -> std::optional<Signature> {
        if (error)
            *error = why;
        return std::nullopt;
    };
    if (file.isEmpty())
        return fail(u"the signature file is empty"_s);
    QList<QByteArray> lines = file.split('\n');
    for (QByteArray &line : lines) {
        if (line.endsWith('\r'))
            line.chop(1);
    }
    if (!lines[0].startsWith(untrustedPrefix))
        return fail(u"the signature file does not start with an untrusted comment"_s);
    if (lines.size() < 4)
        return fail(u"the signature file is incomplete"_s);
    if (!lines[2].startsWith(trustedPrefix))
        return fail(u"the signature file has no trusted comment"_s);

    // 2 + 8 + 64 = 74 bytes, that is 100 base64 characters with padding.
    const std::optional<QByteArray> signature =
        decodeBase64(lines[1], 2 + keyIdBytes + crypto_sign_BYTES);
    if (!signature)
        return fail(u"the signature line is not a minisign signature"_s);
    const std::optional<QByteArray> global = decodeBase64(lines[3], crypto_sign_BYTES);
    if (!global)
        return fail(u"the trusted comment's signature line is malformed"_s);

    Signature parsed;
    // The two algorithm marks differ only in case, so the comparison must stay case-sensitive.
    const QByteArray algorithm = signature->first(2);
    if (algorithm == "ED")
        parsed.prehashed = true;
    else if (algorithm != "Ed")
        return fail(u"the signature uses an unknown algorithm"_s);
    parsed.keyId = signature->sliced(2, keyIdBytes);
    parsed.signature = signature->sliced(2 + keyIdBytes);
    // Kept as raw bytes because the global signature covers exactly these, without the prefix or
    // line end.
    parsed.trustedComment = lines[2].sliced(trustedPrefix.size());
    parsed.globalSignature = *global;
    return parsed;
}

QString keyIdText(const QByteArray &keyId)
{
    // Stored bytes 01 02 followed by six zero bytes reverse to 0000000000000201, printed as "201".
    QByteArray bigEndian = keyId;
    std::reverse(bigEndian.begin(), bigEndian.end());
    // minisign prints the id as a number, without leading zeros.
    const QString digits = QString::fromLatin1(bigEndian.toHex().toUpper());
    const qsizetype first = digits.indexOf(QRegularExpression(u"[^0]"_s));
    return first < 0 ? u"0"_s : digits.mid(first);
}

qint64 timestampIn(const QByteArray &trustedComment)
{
    constexpr QByteArrayView name = "timestamp:";
    for (const QByteArray &field : trustedComment.split('\t')) {
        if (!field.startsWith(name))
            continue;
        // The first timestamp field decides: if its value is no number the result is -1, even when
        // another field follows.
        return TextFile::decimalValue(QString::fromLatin1(field.sliced(name.size()))).value_or(-1);
    }
    return -1;
}

Verification verify(const QByteArray &message, const QByteArray &signatureFile,
                    const QStringList &trustedKeys)
{
    if (!sodiumReady())
        return refused(u"the signature library could not start"_s);
    QString error;
    const std::optional<Signature> signature = parseSignature(signatureFile, &error);
    if (!signature)
        return refused(error);

    bool keyFound = false;
    for (const QString &line : trustedKeys) {
        const std::optional<PublicKey> key = parsePublicKey(line);
        // The id only selects candidates; it proves nothing until the signature holds.
        if (!key || key->keyId != signature->keyId)
            continue;
        // Remembered so that the final refusal can tell a changed file from an unknown signer.
        keyFound = true;
        const QByteArray signedData = signature->prehashed ? blake2b512(message) : message;
        // Goes on rather than refusing, as another listed key may carry the same id.
        if (!signatureHolds(signature->signature, signedData, key->key))
            continue;
        // The signature bytes come before the comment in the signed data, which ties the comment
        // to this very signature. A mismatch refuses at once, without trying further keys.
        if (!signatureHolds(signature->globalSignature,
                            signature->signature + signature->trustedComment, key->key))
            return refused(u"the trusted comment does not match its signature"_s);
        // A comment without a timestamp is still accepted here, with -1; ManifestTrust::judge
        // refuses it.
        return {true, QString(), QString::fromUtf8(signature->trustedComment),
                timestampIn(signature->trustedComment)};
    }
    if (keyFound)
        return refused(u"the signature does not match the signed file"_s);
    return refused(u"the signature was made by key "_s + keyIdText(signature->keyId)
                   + u", which is not trusted"_s);
}

} // namespace Minisign

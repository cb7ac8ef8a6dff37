#pragma once

#include <QByteArray>
#include <QByteArrayView>

#include <optional>

// A SHA-256 written as 64 hex digits, as manifests, indexes, journals and file names hold it.
namespace Sha256Hex {

// The 32 bytes of exactly 64 hex digits, in either case; nothing for anything else (QByteArray's
// fromHex would skip what is no digit).
std::optional<QByteArray> parse(QByteArrayView hex);

} // namespace Sha256Hex

/*
 * Checks length and alphabet before decoding, so a value that comes back is 32 bytes long.
 */
#include "core/text/Sha256Hex.h"

#include <algorithm>

namespace Sha256Hex {

std::optional<QByteArray> parse(QByteArrayView hex)
{
    const auto isDigit = [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    };
    if (hex.size() != 64 || !std::all_of(hex.begin(), hex.end(), isDigit))
        return std::nullopt;
    return QByteArray::fromHex(hex.toByteArray());
}

} // namespace Sha256Hex

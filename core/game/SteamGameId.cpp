#include "core/game/SteamGameId.h"

#include <QByteArray>
#include <QString>

namespace SteamGameId {

namespace {

// The CRC-32 of zlib and PNG (reflected polynomial 0xEDB88320). Eight lines here spare the
// Windows build a zlib dependency that Qt does not export.
quint32 crc32(QByteArrayView bytes)
{
    quint32 crc = 0xFFFFFFFFu;
    for (const char byte : bytes) {
        crc ^= static_cast<quint8>(byte);
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

constexpr quint64 modType = 1;

} // namespace

quint64 forSourceMod(QStringView folderName, quint32 baseAppId)
{
    const quint64 nameHash = crc32(folderName.toUtf8()) | 0x80000000u;
    return (nameHash << 32) | (modType << 24) | (baseAppId & 0xFFFFFFu);
}

} // namespace SteamGameId

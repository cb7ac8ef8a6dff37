#pragma once

#include <QStringView>
#include <QtGlobal>

namespace SteamGameId {

// Source SDK Base 2013 Multiplayer, the base game the modification runs on.
inline constexpr quint32 sourceSdkBase2013Multiplayer = 243750;

// Steam's 64-bit game id of a source mod: the base app id in the low 24 bits, the type "mod"
// (1) in the next 8, and the CRC-32 of the mod's folder name with its high bit set in the
// upper 32 bits.
quint64 forSourceMod(QStringView folderName, quint32 baseAppId = sourceSdkBase2013Multiplayer);

} // namespace SteamGameId

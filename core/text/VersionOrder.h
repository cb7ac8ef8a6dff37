#pragma once

#include <QByteArrayView>
#include <QStringView>

// Versions stay text and compare as text: character by character, a text that is a prefix of
// the other being the smaller. So 1.10 sorts before 1.9; the mod team numbers releases with that
// in mind.
namespace VersionOrder {

// Compares UTF-16 code units.
bool isBelow(QStringView version, QStringView other);

// Compares bytes, for the updater's own 8-bit version text.
bool isBelow(QByteArrayView version, QByteArrayView other);

} // namespace VersionOrder

#pragma once

#include <QByteArray>
#include <QString>

// Where a chunk store keeps its files, relative to the store's folder or address: written once,
// for the release builder that fills the store and the updater that fetches from it. Chunks are
// spread over folders by the first two hex digits of their hash, so that no folder of a large
// store holds a million files.
namespace StoreLayout {

// chunks/ab/abcd....zst for the 32-byte hash of the chunk's bytes.
inline QString chunkPath(const QByteArray &hash)
{
    using namespace Qt::StringLiterals;
    const QString hex = QString::fromLatin1(hash.toHex());
    return u"chunks/"_s + hex.first(2) + u'/' + hex + u".zst"_s;
}

// packs/abcd....zst for the 32-byte hash of a pack's frame: a few for each release.
inline QString packPath(const QByteArray &hash)
{
    using namespace Qt::StringLiterals;
    return u"packs/"_s + QString::fromLatin1(hash.toHex()) + u".zst"_s;
}

// The folder of every tree index the store has published.
inline QString treeFolder()
{
    using namespace Qt::StringLiterals;
    return u"trees"_s;
}

// trees/abcd....zst for the 32-byte hash of the compressed tree index.
inline QString treePath(const QByteArray &hash)
{
    using namespace Qt::StringLiterals;
    return treeFolder() + u'/' + QString::fromLatin1(hash.toHex()) + u".zst"_s;
}

} // namespace StoreLayout

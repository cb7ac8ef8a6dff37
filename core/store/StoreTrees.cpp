/*
 * Turns the files in a store's tree folder back into indexes. read() hands the bytes of each to
 * fromFrame(), and a file that yields no index is listed as unreadable without stopping the rest.
 */
#include "core/store/StoreTrees.h"

#include "core/store/StoreLayout.h"
#include "core/store/Zstd.h"

#include <QDir>
#include <QFile>

using namespace Qt::StringLiterals;

namespace StoreTrees {

namespace {

// An index lists about 100 bytes per chunk: this is a tree of terabytes.
constexpr qint64 largestIndex = qint64(1) << 30;

} // namespace

std::optional<TreeIndex> fromFrame(QByteArrayView frame)
{
    const std::optional<qint64> size = Zstd::declaredSize(frame);
    // Checked before decompressing, since a small frame can declare a huge content. A frame that
    // declares no size is refused as well.
    if (frame.size() > largestIndex || !size || *size > largestIndex)
        return std::nullopt;
    const std::optional<QByteArray> text = Zstd::decompress(frame, *size);
    return text ? TreeIndexFormat::parse(*text).index : std::nullopt;
}

Listing read(const QString &store)
{
    Listing listing;
    const QDir folder(store + u'/' + StoreLayout::treeFolder());
    for (const QString &name : folder.entryList({u"*.zst"_s}, QDir::Files, QDir::Name)) {
        const QString path = StoreLayout::treeFolder() + u'/' + name;
        QFile file(folder.filePath(name));
        std::optional<TreeIndex> index;
        // The size is checked before readAll() would load the whole file into memory.
        if (file.open(QIODevice::ReadOnly) && file.size() <= largestIndex)
            index = fromFrame(file.readAll());
        if (index)
            listing.trees.append({path, std::move(*index)});
        else
            listing.unreadable.append(path);
    }
    return listing;
}

} // namespace StoreTrees

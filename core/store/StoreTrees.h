#pragma once

#include "core/store/TreeIndex.h"

#include <QByteArrayView>
#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

// The tree indexes a store has published (trees/<sha256>.zst), read back: for the release
// builder, which adds to the store what earlier trees lack, and for pruning, which keeps what
// the newest trees name.
namespace StoreTrees {

struct Published
{
    QString path; // relative to the store: trees/abcd....zst
    TreeIndex index;
};

struct Listing
{
    QList<Published> trees;
    QStringList unreadable; // relative paths of files in trees/ that read as no index
};

// An index from its stored frame; nothing when the frame is too large, broken or no index.
std::optional<TreeIndex> fromFrame(QByteArrayView frame);

// Every index under `store`, in the order of their names.
Listing read(const QString &store);

} // namespace StoreTrees

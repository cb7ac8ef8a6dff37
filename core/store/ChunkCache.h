#pragma once

#include "core/fs/FileFailure.h"
#include "core/store/Chunker.h"

#include <QSet>
#include <QString>

#include <optional>

// The chunks fetched for an installation, kept unpacked in a folder of their own, one file named
// by its hash, until the installation has ended: a broken one goes on where it stopped.
class ChunkCache
{
public:
    explicit ChunkCache(const QString &folder) : m_folder(folder) {}

    const QString &folder() const { return m_folder; }
    QString path(const QByteArray &hash) const;

    // Writes a checked chunk under its name, whole or not at all; nothing when done, else what
    // failed.
    std::optional<FileFailure> store(const QByteArray &hash, QByteArrayView bytes) const;

    // The chunks the folder holds whose bytes still match their names; anything else in it
    // (a chunk cut short by a crash, a stray file) is deleted. Reads every chunk: for the start
    // of an installation, not for every use.
    QSet<QByteArray> checkedChunks() const;

    // Deletes the folder and everything in it.
    bool clear() const;

private:
    QString m_folder;
};

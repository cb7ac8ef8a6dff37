#pragma once

#include "core/store/Chunker.h"
#include "engine/UpdateEngine.h"
#include "tests/support/ArchiveBuilder.h"
#include "tests/support/FakePlatform.h"
#include "tests/support/TestStore.h"

#include <QCryptographicHash>
#include <QDirIterator>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QtTest>

using namespace Qt::StringLiterals;

// An engine with a game folder holding version 1.0 and a test server that publishes 2.0 as a
// package and as a file store.
namespace SyncSetup {

using Files = QMap<QString, QByteArray>;

inline QByteArray noise(int size, quint32 seed)
{
    QByteArray bytes(size, Qt::Uninitialized);
    QRandomGenerator generator(seed);
    generator.fillRange(reinterpret_cast<quint32 *>(bytes.data()), size / 4);
    return bytes;
}

// Version 1.0 as installed, and version 2.0 as published: a map with bytes inserted in its
// middle, a changed and an added file, a dropped file, and the player's own config.
const Files version1{
    {u"varngame/version.txt"_s, "version=1.0\r\n"},
    {u"varngame/maps/harbour.bsp"_s, noise(40000, 1)},
    {u"varngame/scripts/weapons.txt"_s, "pistol 12\n"},
    {u"varngame/old/dropped.txt"_s, "gone in 2.0"},
    {u"varngame/cfg/autoexec.cfg"_s, "bind f quit\n"},
};

inline Files version2()
{
    QByteArray map = noise(40000, 1);
    map.insert(20000, noise(700, 2));
    return {
        {u"varngame/version.txt"_s, "version=2.0\r\n"},
        {u"varngame/maps/harbour.bsp"_s, map},
        {u"varngame/scripts/weapons.txt"_s, "pistol 14\n"},
        {u"varngame/scripts/new.txt"_s, "lighthouse\n"},
        {u"varngame/cfg/autoexec.cfg"_s, "// defaults\n"},
    };
}

} // namespace SyncSetup

using namespace SyncSetup;

class SyncFixture
{
public:
    SyncFixture()
        : sourcemods(root.filePath(u"sourcemods"_s))
        , appFolder(root.filePath(u"app"_s) + u'/')
        , engine(platform, {})
    {
        platform.dataFolder = root.filePath(u"data"_s);
        QDir().mkpath(appFolder);
        engine.setAppFolder(appFolder);
        engine.setGamePath(sourcemods);
        engine.setUpdateUrl(server.url(u"/updatevarn.cfg"_s));
        engine.setRetryPauses({10});
        writeGame(version1);
        // The package a store that fails leaves to the work: recognisably not the tree.
        Files files = version2();
        files[u"varngame/scripts/new.txt"_s] = "from the package\n";
        package = sevenZipPackage(files);
        server.serve(u"/patch.7z"_s, package);
    }

    void writeGame(const Files &files)
    {
        for (auto file = files.begin(); file != files.end(); ++file)
            write(file.key(), file.value());
    }

    void write(const QString &path, const QByteArray &bytes)
    {
        const QString target = sourcemods + u'/' + path;
        QDir().mkpath(QFileInfo(target).path());
        QFile out(target);
        QVERIFY(out.open(QIODevice::WriteOnly));
        out.write(bytes);
    }

    Files game() const
    {
        Files files;
        QDirIterator entries(sourcemods + u"/varngame"_s, QDir::Files, QDirIterator::Subdirectories);
        while (entries.hasNext()) {
            QFile file(entries.next());
            file.open(QIODevice::ReadOnly);
            files.insert(QDir(sourcemods).relativeFilePath(file.fileName()), file.readAll());
        }
        return files;
    }

    // Publishes 2.0 as Patch and as a tree, on `mirrors` too, then checks.
    void publish(const std::optional<TreeRelease> &tree, const QStringList &mirrors = {})
    {
        ComponentUpdates updates;
        for (const Component component : {Base, Patch, Fix, Updater})
            updates[component].Type = u"Auto"_s;
        updates[Base].Version = u"1.0"_s;
        updates[Patch].Version = u"2.0"_s;
        updates[Fix].Version = u"2.0"_s;
        updates[Updater].Version = u"2.0.0.56"_s;
        updates[Patch].File = server.url(u"/patch.7z"_s);
        updates[Patch].Size = package.size();
        updates[Patch].SHA256 = QCryptographicHash::hash(package, QCryptographicHash::Sha256);
        if (!pieces.isEmpty()) {
            server.serve(u"/patch.7z.pieces"_s, pieces);
            updates[Patch].Pieces = {server.url(u"/patch.7z.pieces"_s), pieces.size(),
                                     QCryptographicHash::hash(pieces, QCryptographicHash::Sha256)};
        }
        QStringList lines = Manifest::write(updates, {}) + Manifest::mirrorLines(mirrors);
        if (tree)
            lines += Manifest::treeLines(*tree);
        server.serve(u"/updatevarn.cfg"_s, lines.join(u"\r\n"_s).toUtf8() + "\r\n");
        QVERIFY(engine.readInstalledVersion());
        QVERIFY(engine.check().manifestRead);
    }

    InstallReport update() { return engine.install(engine.updates()[Patch]); }

    bool packageFetched() const { return server.requests().contains(u"GET /patch.7z"_s); }

    // The chunks of version 2.0 (but for the files that are the player's own) that `installed`
    // does not hold.
    int chunksMissingFrom(const Files &installed, const QStringList &kept = {}) const
    {
        QSet<QByteArray> have;
        for (const QByteArray &bytes : installed)
            have.unite(chunkHashes(bytes));
        QSet<QByteArray> wanted;
        const Files published = version2();
        for (auto file = published.begin(); file != published.end(); ++file) {
            if (!kept.contains(file.key()))
                wanted.unite(chunkHashes(file.value()));
        }
        return int(wanted.subtract(have).size());
    }

    QSet<QByteArray> chunkHashes(QByteArray bytes) const
    {
        QBuffer buffer(&bytes);
        buffer.open(QIODevice::ReadOnly);
        ChunkingParameters small{64, 256, 1024};
        QSet<QByteArray> hashes;
        const std::optional<ScannedFile> scanned = scanChunks(buffer, small);
        for (const ChunkRef &chunk : scanned->chunks)
            hashes.insert(chunk.hash);
        return hashes;
    }

    QTemporaryDir root;
    const QString sourcemods;
    const QString appFolder;
    FakePlatform platform;
    TestHttpServer server;
    TestStore store{server};
    QByteArray package;  // 2.0 as Patch, told apart from the tree by scripts/new.txt
    QByteArray pieces;   // the package's piece list, when it is to be published
    UpdateEngine engine;
};


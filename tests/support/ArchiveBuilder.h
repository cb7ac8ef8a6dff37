#pragma once

#include "platform/Platform.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QMap>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

// Builds a .7z package with the real 7-Zip: the files by their paths relative to the sourcemods
// folder ("varngame/version.txt"). Fails the test when 7-Zip is missing.
inline QByteArray sevenZipPackage(const QMap<QString, QByteArray> &files)
{
    QTemporaryDir work;
    const QString content = work.filePath(QStringLiteral("content"));
    for (auto file = files.begin(); file != files.end(); ++file) {
        const QString path = content + u'/' + file.key();
        QDir().mkpath(QFileInfo(path).path());
        QFile out(path);
        if (!out.open(QIODevice::WriteOnly))
            qFatal("cannot write %s", qPrintable(path));
        out.write(file.value());
    }
    const QString sevenZip = createSystemPlatform()->sevenZipProgram();
    if (sevenZip.isEmpty())
        qFatal("7-Zip's command line is not installed");
    const QString archive = work.filePath(QStringLiteral("package.7z"));
    QProcess process;
    process.setWorkingDirectory(content);
    process.start(sevenZip, {QStringLiteral("a"), QStringLiteral("-bd"), archive, QStringLiteral(".")});
    if (!process.waitForFinished(60000) || process.exitCode() != 0)
        qFatal("7-Zip could not build the package: %s", process.readAll().constData());
    QFile result(archive);
    result.open(QIODevice::ReadOnly);
    return result.readAll();
}

// Builds tar and zip archives (by the file's extension): "== archive" starts one, then lines
// "kind name [target]": file, dir, symlink, hardlink, chardev, fifo. Python's tarfile and
// zipfile write any name, as a hostile packer would.
inline const char *const hostileArchivesScript = R"(
import io, sys, tarfile, zipfile
archives = {}
for line in sys.stdin.read().splitlines():
    if line.startswith('== '):
        specs = archives.setdefault(line[3:], [])
    elif line:
        specs.append(line.split(' ', 2))
for out, specs in archives.items():
    if out.endswith('.tar'):
        with tarfile.open(out, 'w') as archive:
            for kind, name, *target in specs:
                info = tarfile.TarInfo(name)
                data = b'data' if kind == 'file' else b''
                if kind == 'dir': info.type, info.mode = tarfile.DIRTYPE, 0o755
                elif kind == 'symlink': info.type, info.linkname = tarfile.SYMTYPE, target[0]
                elif kind == 'hardlink': info.type, info.linkname = tarfile.LNKTYPE, target[0]
                elif kind == 'chardev': info.type, info.devmajor, info.devminor = tarfile.CHRTYPE, 1, 3
                elif kind == 'fifo': info.type = tarfile.FIFOTYPE
                info.size = len(data)
                archive.addfile(info, io.BytesIO(data))
    else:
        with zipfile.ZipFile(out, 'w') as archive:
            for kind, name, *target in specs:
                if kind == 'symlink':
                    info = zipfile.ZipInfo(name)
                    info.external_attr = 0o120777 << 16
                    archive.writestr(info, target[0])
                else:
                    archive.writestr(name + ('/' if kind == 'dir' else ''), b'data' if kind == 'file' else b'')
)";

// One Python run for all: it takes a second to start.
inline void buildHostileArchives(const QString &archiveLines)
{
    QProcess python;
    python.start(QStringLiteral("python3"), {QStringLiteral("-c"), QString::fromUtf8(hostileArchivesScript)});
    python.write(archiveLines.toUtf8());
    python.closeWriteChannel();
    QVERIFY2(python.waitForFinished(30000) && python.exitCode() == 0, python.readAllStandardError());
}

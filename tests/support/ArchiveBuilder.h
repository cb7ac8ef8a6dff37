#pragma once

#include "platform/posix/PosixPlatform.h"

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
    const QString sevenZip = PosixPlatform(QString()).sevenZipProgram();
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

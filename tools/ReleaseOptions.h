#pragma once

#include "core/text/Manifest.h"

#include <QCommandLineParser>
#include <QDate>
#include <QString>
#include <QStringList>

#include <optional>

// What a release is asked to hold, read from varn-release's command line and checked before
// anything is built: a folder that does not exist, a version missing, a package name some players
// could not install, a mirror the updater would pass over, a missing tool.
struct ReleaseOptions
{
    struct Package
    {
        Component component;
        QString option; // "base": its option, and the start of its file's name
        QString label;  // "Base"
        QString folder; // absolute
        QString version;
    };

    QString baseUrl; // ends with '/'
    QString out;     // absolute
    QList<Package> packages;
    QString updater;
    QString updaterVersion;
    // The Linux updater to offer, its file's name and version set (its size and hash not yet).
    std::optional<ComponentUpdate> linuxUpdater;
    QString linuxUpdaterFile;
    QStringList changelog;
    QDate expires; // null when none
    QStringList mirrors;
    QString treeFolder; // empty without --tree
    QString treeVersion;
    QStringList keep;
    QString store;
    bool quick = false;
    QString sevenZip;
    QString minisign; // empty when the manifest is not signed
    QString secretKey;

    // Throws Exception for what cannot make a release.
    static ReleaseOptions read(const QCommandLineParser &options);
};

// A folder option as one absolute path without a trailing '/', so that a folder given relative
// to the working folder or absolute, with or without the slash, makes the same release: the
// paths of the files under it are taken relative to it.
QString folderOption(const QCommandLineParser &options, const QString &name);

// The count an option gives, of `unit` ("days"), from `least` to `most`.
int countOption(const QCommandLineParser &options, const QString &name, const QString &unit, int least, int most);

QDate today();

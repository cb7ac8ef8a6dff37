#pragma once

// What the engine's work reports to a front end: a check, an installation or repair, a
// comparison of the installed files.

#include "core/net/Mirrors.h"
#include "core/text/UpdateDecision.h"

#include <QList>
#include <QString>
#include <QStringList>

// What a check found: the manifest's records (kept in the engine), the decision for the rows,
// the changelog and the updater's own update. Without a manifest only `error` is set.
struct CheckReport
{
    // Whether the manifest was fetched and read; when not, `error` says why in the memo's words
    // and `reason` in one plain sentence.
    bool manifestRead = false;
    bool refused = false; // a manifest without a valid signature: `error` is the one sentence
    QString error;
    QString reason;

    QString changelog; // every Changes value followed by CR LF
    UpdateDecision decision{};

    enum class UpdaterUpdate {
        None,         // the manifest names no newer updater
        Offered,      // newer, and this executable can be replaced
        NotReplaceable // newer, but this executable's folder cannot be written
    };
    UpdaterUpdate updater = UpdaterUpdate::None;
    QString updaterNote; // for NotReplaceable: how to get the newer updater instead
};

// How an installation ended.
struct InstallReport
{
    enum class Result {
        Installed,        // the package was unpacked into the game folder
        Canceled,         // cancel() during the download: nothing kept
        Failed,           // nothing unpacked; `detail` says why
        UnpackFailed,     // 7-Zip failed on the downloaded package; `detail` says how
        Refused,          // nothing changed, for the reason `detail` gives in a sentence
        SevenZipMissing,  // nothing fetched
        ManualPage,       // a web page to open (`detail` is its address)
        ManualPageRefused, // the manual record's address is no web page
        NothingToFetch,   // the record names no file
        FilesInUse,       // nothing changed: other programs hold game files open (`detail`)
        UpdaterDownloaded // the new executable is ready: hand it over with startUpdaterReplacement
    };
    Result result = Result::Failed;
    QString detail; // a sentence for a person; for ManualPage the page, for UpdaterDownloaded the file
    QString note{}; // how it went besides, for the memo: why the package was fetched, not the files
    // The places the files came from and the bytes each served, the manifest's own first.
    QList<Mirrors::Source> served{};
    int requests = 0; // the HTTP requests that fetched the files through the file store
};

// What a comparison of the installed files with their version's file index found. Paths are
// relative to the sourcemods folder, with native separators.
struct VerifyReport
{
    bool compared = false;  // when not, `error` says why in a sentence
    QString error;
    QString version;        // the version whose index the files were compared with
    QStringList damaged;
    QStringList missing;
    QStringList extra;      // files the index does not list: the player's own, never deleted

    bool intact() const { return compared && damaged.isEmpty() && missing.isEmpty(); }
    // What is wrong, as one clause: "1 file of Varn 1.1 is damaged", "3 files of Varn 1.1 are
    // damaged or missing".
    QString problem() const;
    // "it" for one file wrong, "them" for more: the rest of a sentence that goes on from problem().
    QString them() const;
};

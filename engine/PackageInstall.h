#pragma once

#include "engine/Reports.h"

#include <QString>

#include <optional>

class FetchFailure;
class Session;
struct PieceList;

// Installing one component from its file: a package through 7-Zip (download, listing check,
// unpack into staging, apply) or the updater's own executable, downloaded beside the running one.
class PackageInstall
{
public:
    explicit PackageInstall(Session &session) : m_session(session) {}

    // Downloads the package, unpacks it into the game folder, and cleans up. The package file
    // is gone when it returns.
    InstallReport install(const ComponentUpdate &record);
    // Downloads and checks the new updater; UpdaterDownloaded gives the file staged beside the
    // running executable.
    InstallReport downloadUpdater(const ComponentUpdate &record);

private:
    InstallReport unpackAndApply(const QString &sevenZip, const QString &package);
    std::optional<InstallReport> refuseUnverifiable(const ComponentUpdate &record) const;
    enum class Transfer { Complete, Failed, Unverified, NoRoom };
    // Downloads the record's file to `target`, checked against the manifest's size and hash
    // where it gives them; `error` says why not.
    Transfer transfer(const ComponentUpdate &record, const QString &target, QString &error);
    Transfer transferSegmented(const ComponentUpdate &record, const QString &target,
                               const std::optional<PieceList> &pieces, QString &error);
    // Downloads `record`'s file one place at a time, resuming what the part holds.
    Transfer transferResumable(const ComponentUpdate &record, const QString &target, QString &error);
    // The record's piece list when the manifest names one: fetched, checked against its size
    // and hash, and of the record's file; nothing otherwise.
    std::optional<PieceList> fetchPieceList(const ComponentUpdate &record);
    // How a download's failure reads as a transfer's end.
    static Transfer transferFailed(const FetchFailure &failure, QString &error);
    static InstallReport unverified(const ComponentUpdate &record, const QString &why);
    QString updaterTarget() const;

    Session &m_session;
};

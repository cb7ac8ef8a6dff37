// Installing a package through 7-Zip, and the updater's own executable.

#include "engine/PackageInstall.h"

#include "core/archive/ArchiveListing.h"
#include "core/net/FreeSpace.h"
#include "core/net/PackageFile.h"
#include "core/net/PieceList.h"
#include "core/net/ResumableDownload.h"
#include "core/net/SegmentedDownload.h"
#include "core/net/SourcePool.h"
#include "core/program/SelfReplacement.h"
#include "core/archive/SevenZip.h"
#include "core/trust/Sha256.h"
#include "core/trust/VerifyingFile.h"
#include "core/Exception.h"
#include "core/Wait.h"
#include "engine/ApplyStep.h"
#include "engine/Session.h"
#include "engine/SmallFiles.h"
#include "engine/SourcesStatus.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QScopeGuard>

using namespace Qt::StringLiterals;

namespace {


// Off the calling thread: deleting a file of gigabytes can keep the disk busy for a while.
void removeFile(const QString &path)
{
    if (QFileInfo::exists(path))
        waitOffThread([path] { QFile::remove(path); });
}

// Why 7-Zip failed to `action` the package, in its own words where it gave some.
QString sevenZipFailure(const QString &action, const ProgramEnd &end)
{
    if (!end.exitCode)
        return u"7-Zip could not be run."_s;
    const QString failure = u"7-Zip could not %1 the package (exit code %2)"_s.arg(action).arg(*end.exitCode);
    return end.errorOutput.isEmpty() ? failure + u'.' : failure + u": "_s + end.errorOutput;
}

} // namespace

InstallReport PackageInstall::install(const ComponentUpdate &record)
{
    const QString sevenZip = m_session.platform.sevenZipProgram();
    if (sevenZip.isEmpty())
        return {InstallReport::Result::SevenZipMissing, u"7-Zip is not installed."_s};
    const ConnectionLimits limits = m_session.installationLimits();
    // Nothing is written for a version or address that would not make a plain file name here.
    const std::optional<QString> package = PackageFile::path(m_session.appFolder, record.Version, record.File);
    // A package left by an earlier run goes too, even when there is nothing to fetch.
    const auto removePackage = qScopeGuard([&] {
        if (package)
            removeFile(*package);
    });
    if (record.File.isEmpty())
        return {InstallReport::Result::NothingToFetch, {}};
    if (!package)
        return {InstallReport::Result::Failed,
                u"The package's version or address makes no file name: "_s + record.Version
                    + u", "_s + record.File};
    if (const std::optional<InstallReport> refusal = refuseUnverifiable(record))
        return *refusal;
    if (const QString inUse = ApplyStep::filesInUse(m_session); !inUse.isEmpty())
        return {InstallReport::Result::FilesInUse, inUse};
    // Only this package's own part can be resumed; those of other versions are dead weight.
    const QString ownPart = QFileInfo(PartRecord::partPath(*package)).fileName();
    for (const QString &part : QDir(m_session.appFolder).entryList({u"VarnUpdate-*.part"_s}, QDir::Files))
        if (part != ownPart)
            PartRecord::discard(m_session.appFolder + part.chopped(5));

    emit m_session.events.status(u"Downloading Update..."_s);
    QString error;
    const Transfer downloaded = transfer(record, *package, error);
    if (m_session.cancelRequested)
        return {InstallReport::Result::Canceled, u"The download was canceled."_s};
    if (downloaded == Transfer::Unverified)
        return unverified(record, error);
    if (downloaded == Transfer::NoRoom)
        return {InstallReport::Result::Refused, error};
    if (downloaded == Transfer::Failed)
        return {InstallReport::Result::Failed, u"The download failed: "_s + error};

    // Once more: the game may have been started during the download.
    if (const QString inUse = ApplyStep::filesInUse(m_session); !inUse.isEmpty())
        return {InstallReport::Result::FilesInUse, inUse};
    emit m_session.events.status(u"Installing Update..."_s);
    const InstallReport report = unpackAndApply(sevenZip, *package);
    emit m_session.events.stepEnd();
    return report;
}

InstallReport PackageInstall::unpackAndApply(const QString &sevenZip, const QString &package)
{
    // The entries are checked before anything is unpacked: only the 7-Zip build on the
    // player's machine would otherwise stand between a hostile package and files outside the
    // game folder.
    QByteArray listing;
    const ProgramEnd listed = m_session.platform.runAndRead(
        sevenZip, ArchiveListing::command(package), [&](QByteArrayView output) { listing += output; });
    if (listed.exitCode != 0)
        return {InstallReport::Result::UnpackFailed, sevenZipFailure(u"read"_s, listed)};
    const ArchiveListing::Verdict verdict = ArchiveListing::checkListing(QString::fromUtf8(listing));
    if (!verdict.accepted())
        return {InstallReport::Result::Refused,
                u"The package was not installed. "_s + verdict.message};
    // Checked before: a disk that fills while 7-Zip unpacks changes nothing either, but costs
    // the player the wait.
    const QString shortage = FreeSpace::check(m_session.gamePath, verdict.unpackedSize);
    if (!shortage.isEmpty())
        return {InstallReport::Result::Refused, shortage};

    // Whatever happens once it is prepared, the staging and backup folders go.
    ApplyStep staged(m_session);
    if (const QString refusal = staged.prepare(u"The package was not installed: %1."_s); !refusal.isEmpty())
        return {InstallReport::Result::Refused, refusal};

    // Unpacked beside the game, never into it: a 7-Zip that stops halfway leaves varngame as it
    // was. 7-Zip ends with 0 only when every file was unpacked.
    const ProgramEnd unpacked = m_session.platform.unpack(
        sevenZip, package, staged.stagingFolder(), [this](int percent) {
            emit m_session.events.status(u"Installing Update... %1%"_s.arg(percent));
            emit m_session.events.stepProgress(percent, 100);
        });
    if (unpacked.exitCode != 0)
        return {InstallReport::Result::UnpackFailed, sevenZipFailure(u"unpack"_s, unpacked)};
    // Of no more use, and gone before its data is written out: the sync that puts the staged
    // files on disk would otherwise wait for the package too where both share a file system.
    removeFile(package);

    // A package of thousands of files would queue the window as many repaints as there are
    // moves, each waking its thread; a bar shows no more than whole percents.
    int shownPercent = -1;
    // Checked against the listing: a staged folder 7-Zip or the disk left short is no installed
    // package. Renames only.
    const QString refusal = staged.apply(verdict.files, {}, [this, &shownPercent](int moved, int total) {
        const int percent = total > 0 ? int(qint64(moved) * 100 / total) : 100;
        if (percent == shownPercent)
            return;
        shownPercent = percent;
        EngineSignals &events = m_session.events;
        QMetaObject::invokeMethod(&events, [&events, moved, total] { emit events.stepProgress(moved, total); },
                                  Qt::QueuedConnection);
    });
    if (!refusal.isEmpty())
        return {InstallReport::Result::Refused, refusal};
    return {InstallReport::Result::Installed, {}};
}

QString PackageInstall::updaterTarget() const
{
    return m_session.appFolder + SelfReplacement::downloadName;
}

InstallReport PackageInstall::downloadUpdater(const ComponentUpdate &record)
{
    const ConnectionLimits limits = m_session.installationLimits();
    if (record.File.isEmpty())
        return {InstallReport::Result::NothingToFetch, {}};
    const QString target = updaterTarget();
    // A file left by an earlier replacement that failed must not be taken for this download.
    QFile::remove(target);
    if (const std::optional<InstallReport> refusal = refuseUnverifiable(record))
        return *refusal;
    QString error;
    const Transfer downloaded = transfer(record, target, error);
    if (m_session.cancelRequested || downloaded != Transfer::Complete) {
        QFile::remove(target);
        if (downloaded == Transfer::Unverified)
            return unverified(record, error);
        if (downloaded == Transfer::NoRoom)
            return {InstallReport::Result::Refused, error};
        return {InstallReport::Result::Failed,
                m_session.cancelRequested ? u"The download was canceled."_s
                                  : u"The download of the updater failed: "_s + error};
    }
    if (const std::optional<QString> wrong =
            SelfReplacement::wrongProgram(target, m_session.platform.programFormat())) {
        QFile::remove(target);
        return {InstallReport::Result::Refused,
                u"%1 %2 was not installed: %3. This updater was left as it was."_s.arg(
                    record.Name, record.Version, *wrong)};
    }
    QString staged;
    QString notStaged;
    waitOffThread([&] {
        try {
            staged = SelfReplacement::stageBeside(target, m_session.executablePath);
        } catch (const Exception &error) {
            notStaged = error.message();
        }
    });
    if (!notStaged.isEmpty()) {
        QFile::remove(target);
        return {InstallReport::Result::Failed, u"The download of the updater failed: "_s + notStaged};
    }
    return {InstallReport::Result::UpdaterDownloaded, staged};
}

std::optional<InstallReport> PackageInstall::refuseUnverifiable(const ComponentUpdate &record) const
{
    // With keys, the signed manifest's size and hash are what make a file trusted.
    if (m_session.trustedKeys.isEmpty()
        || (!record.ChecksMalformed && record.Size >= 0 && !record.SHA256.isEmpty()))
        return std::nullopt;
    return InstallReport{InstallReport::Result::Refused,
                         u"%1 %2 was not installed: the update information gives no valid size and "
                         u"SHA-256 to verify it by."_s.arg(record.Name, record.Version)};
}

InstallReport PackageInstall::unverified(const ComponentUpdate &record, const QString &why)
{
    return {InstallReport::Result::Refused,
            u"%1 %2 failed verification (%3); nothing was installed."_s.arg(record.Name,
                                                                          record.Version, why)};
}

PackageInstall::Transfer PackageInstall::transfer(const ComponentUpdate &record, const QString &target,
                                              QString &error)
{
    // Only the room for what the part does not hold yet is needed.
    const qint64 expected = record.Size >= 0 ? record.Size
                            : record.SizeMB >= 0 ? qint64(double(record.SizeMB) * 1048576.0)
                                                 : -1;
    if (expected >= 0) {
        const qint64 partial = QFileInfo(PartRecord::partPath(target)).size();
        const QString shortage = FreeSpace::check(QDir::cleanPath(m_session.appFolder),
                                                  std::max<qint64>(expected - partial, 0));
        if (!shortage.isEmpty()) {
            error = shortage;
            return Transfer::NoRoom;
        }
    }

    // A large file that several places hold comes from several at once; its size and hash,
    // known beforehand, make every place's part as good as another's.
    if (m_session.mirrors->usableFor(record.File).size() > 1 && record.Size > FetchDefaults::piecedAbove
        && !record.SHA256.isEmpty()) {
        const std::optional<PieceList> pieces = fetchPieceList(record);
        const Transfer segmented = transferSegmented(record, target, pieces, error);
        // Without pieces a damaged file names no place: it comes again one place at a time, so
        // that the place that alters it is found out and dropped.
        if (segmented != Transfer::Unverified || pieces || m_session.cancelRequested)
            return segmented;
        emit m_session.events.status(u"The downloaded file was damaged; downloading it again from one server at a time."_s);
    }
    return transferResumable(record, target, error);
}

PackageInstall::Transfer PackageInstall::transferFailed(const FetchFailure &failure, QString &error)
{
    if (failure.kind() == FetchFailure::Kind::Damaged) {
        error = u"its SHA-256 is not the one the update information gives"_s;
        return Transfer::Unverified;
    }
    error = failure.message();
    return Transfer::Failed;
}

PackageInstall::Transfer PackageInstall::transferResumable(const ComponentUpdate &record,
                                                       const QString &target, QString &error)
{
    // The body goes to disk as it arrives, hashed on its way; a broken connection resumes where
    // the part ends, and the target appears only once it is complete and matches what the
    // manifest says of it.
    ResumableDownload download(m_session.http);
    download.RetryPauses = m_session.retryPauses;
    download.setMirrors(m_session.mirrors);
    VerifyingFile *sink = nullptr;
    download.setSinkFactory([&](const QString &partPath, qint64 resumeFrom) {
        auto file = std::make_unique<VerifyingFile>(partPath, record.Size, record.SHA256);
        if (!file->open(resumeFrom > 0 ? QIODevice::WriteOnly | QIODevice::Append : QIODevice::WriteOnly))
            throw FetchFailure::cannotWrite(partPath, file->errorString());
        sink = file.get();
        return file;
    });
    if (!record.SHA256.isEmpty())
        download.setExpectedSha256(QString::fromLatin1(record.SHA256.toHex()), [](QIODevice &device) {
            return static_cast<VerifyingFile &>(device).check() == VerifyingFile::Check::Matches;
        });
    QObject::connect(&download, &ResumableDownload::retrying, &m_session.events, [this](int attempt, int attempts) {
        emit m_session.events.status(ResumableDownload::retryText(attempt, attempts));
    });
    QObject::connect(&download, &ResumableDownload::restarting, &m_session.events, &EngineSignals::status);
    QObject::connect(&download, &ResumableDownload::waiting, &m_session.events, &EngineSignals::status);

    try {
        m_session.whileCurrent(download, [&] { download.run(record.File, target); });
    } catch (const FetchFailure &failure) {
        // More bytes than the manifest gives: the sink refused them.
        if (sink && sink->overran()) {
            PartRecord::discard(target);
            error = failure.message();
            return Transfer::Unverified;
        }
        return transferFailed(failure, error);
    }
    // Without a hash, the length is what the manifest can vouch for.
    const qint64 length = QFileInfo(target).size();
    if (record.Size >= 0 && length != record.Size) {
        removeFile(target);
        error = u"%1 bytes instead of %2"_s.arg(length).arg(record.Size);
        return Transfer::Unverified;
    }
    return Transfer::Complete;
}

std::optional<PieceList> PackageInstall::fetchPieceList(const ComponentUpdate &record)
{
    if (!record.Pieces.known())
        return std::nullopt;
    SourcePool pool(*m_session.mirrors, record.Pieces.address, {3, m_session.retryPauses});
    QList<std::pair<int, FetchFailure>> failures;
    const std::optional<QByteArray> list = SmallFiles(m_session).fetch(pool, record.Pieces.size, FetchRequest::Caching::Shared, [&](const QByteArray &body, const QString &) {
        if (body.size() != record.Pieces.size || !Sha256::matches(body, record.Pieces.sha256))
            throw FetchFailure::damaged(u"sent a damaged piece list"_s,
                                        u"The piece list is not the one the update information names."_s);
    }, failures);
    if (list) {
        PieceListFormat::Parsed parsed = PieceListFormat::parse(*list);
        // A list of another file would only make good pieces look damaged.
        if (parsed.list && parsed.list->fileSize == record.Size)
            return std::move(parsed.list);
    }
    emit m_session.events.status(u"The piece list of %1 %2 could not be used; the whole file is checked once it is complete."_s.arg(
        record.Name, record.Version));
    return std::nullopt;
}

PackageInstall::Transfer PackageInstall::transferSegmented(const ComponentUpdate &record,
                                                       const QString &target,
                                                       const std::optional<PieceList> &pieces,
                                                       QString &error)
{
    SegmentedDownload download(*m_session.mirrors);
    download.ReadTimeout = m_session.http.ReadTimeout;
    download.Policy.pauses = m_session.retryPauses;
    m_session.beginTransfer(record.Size);
    QObject::connect(&download, &SegmentedDownload::progress, &m_session.events, &EngineSignals::transferProgress);
    SourcesStatus shown(*m_session.mirrors, record.File, u"Downloading Update..."_s);
    QObject::connect(&download, &SegmentedDownload::progress, &shown, &SourcesStatus::received);
    QObject::connect(&download, &SegmentedDownload::silent, &shown, &SourcesStatus::silent);
    QObject::connect(&download, &SegmentedDownload::silent, &m_session.events, &EngineSignals::silent);
    QObject::connect(&shown, &SourcesStatus::status, &m_session.events, &EngineSignals::sourcesStatus);
    const auto done = qScopeGuard([&] { m_session.endTransfer(); });
    try {
        m_session.whileCurrent(download, [&] { download.run(record.File, target, record.Size, record.SHA256, pieces); });
    } catch (const FetchFailure &failure) {
        return transferFailed(failure, error);
    }
    return Transfer::Complete;
}

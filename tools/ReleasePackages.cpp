/*
 * Runs the outside programs of a release and fills in what the manifest says of a finished file.
 * For each file pack() or a copy comes first, then describe(), which reads the bytes as they will
 * be published; sign() comes last, on the saved manifest. The programs are waited for without a
 * time limit, and a failure is thrown as an exception.
 */
#include "ReleasePackages.h"

#include "core/Exception.h"
#include "core/fs/FileFailure.h"
#include "core/net/PieceList.h"
#include "core/text/TextFile.h"
#include "core/trust/Sha256.h"

#include <QFile>
#include <QProcess>

using namespace Qt::StringLiterals;

namespace ReleasePackages {

void pack(const QString &sevenZip, const QString &folder, const QString &archive, bool quick)
{
    QProcess process;
    process.setWorkingDirectory(folder);
    process.setProcessChannelMode(QProcess::MergedChannels);
    // Packing "." from inside the folder keeps the folder's own path out of the archive. The
    // archive's path must be absolute, or 7-Zip would look for it under that folder. It must also
    // be new, since "a" adds to an existing archive.
    QStringList arguments{u"a"_s, u"-bd"_s, u"-y"_s, archive, u"."_s};
    if (quick)
        arguments.append(u"-mx1"_s);
    process.start(sevenZip, arguments);
    if (!process.waitForFinished(-1) || process.exitStatus() != QProcess::NormalExit
        || process.exitCode() != 0)
        throw Exception(u"7-Zip could not pack \""_s + folder + u"\":\n"_s
                        + QString::fromLocal8Bit(process.readAll()));
}

bool describe(ComponentUpdate &update, const QString &file)
{
    QFile published(file);
    Sha256 hash;
    if (!published.open(QIODevice::ReadOnly) || !hash.addData(published))
        throw FileFailure::of(FileFailure::Action::Read, published);
    // A file of exactly piecesAbove bytes gets no list; one byte more and it does.
    update.Size = published.size();
    update.SHA256 = hash.result();
    if (update.Size <= piecesAbove)
        return false;
    std::optional<PieceList> pieces;
    // Hashing has read the file through, so it goes back to the start first. A failed seek leaves
    // pieces unset and is reported as a read failure.
    if (published.seek(0))
        pieces = PieceListFormat::ofFile(published);
    if (!pieces)
        throw FileFailure::of(FileFailure::Action::Read, published);
    const QByteArray text = PieceListFormat::write(*pieces);
    TextFile::saveBytes(file + piecesSuffix, text);
    // The size and hash here are those of the list, not of the file it describes. Its address is
    // made from update.File, which the caller must have set.
    update.Pieces = {update.File + piecesSuffix, text.size(), Sha256::of(text)};
    return true;
}

void sign(const QString &minisign, const QString &secretKey, const QString &manifest)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::ForwardedChannels);
    process.setInputChannelMode(QProcess::ForwardedInputChannel);
    // minisign writes the signature beside the manifest as its name plus .minisig, the name
    // stage() lists.
    process.start(minisign, {u"-S"_s, u"-s"_s, secretKey, u"-m"_s, manifest});
    if (!process.waitForFinished(-1) || process.exitStatus() != QProcess::NormalExit
        || process.exitCode() != 0)
        throw Exception(u"minisign could not sign the manifest with \""_s + secretKey + u"\""_s);
}

} // namespace ReleasePackages

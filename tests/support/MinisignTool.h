#pragma once

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTest>

// The real minisign tool, run at test time: key pairs without a password, and signatures of
// files. Failures are reported through QTest and leave empty results.
namespace MinisignTool {

struct KeyPair
{
    QString publicKeyFile;
    QString secretKeyFile;
    QString publicKeyLine; // the base64 line of the .pub file, as a build trusts it
};

inline bool run(const QStringList &arguments)
{
    QProcess minisign;
    minisign.setProcessChannelMode(QProcess::MergedChannels);
    minisign.start(QStringLiteral("minisign"), arguments);
    minisign.closeWriteChannel();
    const bool ended = minisign.waitForFinished(30000);
    const bool ok = ended && minisign.exitStatus() == QProcess::NormalExit && minisign.exitCode() == 0;
    if (!ok)
        QTest::qFail(qPrintable(QStringLiteral("minisign %1: %2")
                                    .arg(arguments.join(u' '),
                                         QString::fromLocal8Bit(minisign.readAll()))),
                     __FILE__, __LINE__);
    return ok;
}

inline QByteArray readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// NAME.pub and NAME.key in `folder`.
inline KeyPair generate(const QString &folder, const QString &name)
{
    KeyPair pair{QDir(folder).filePath(name + QStringLiteral(".pub")),
                 QDir(folder).filePath(name + QStringLiteral(".key")), QString()};
    if (run({QStringLiteral("-G"), QStringLiteral("-W"), QStringLiteral("-p"), pair.publicKeyFile,
             QStringLiteral("-s"), pair.secretKeyFile})) {
        const QList<QByteArray> lines = readAll(pair.publicKeyFile).split('\n');
        if (lines.size() >= 2)
            pair.publicKeyLine = QString::fromLatin1(lines[1].trimmed());
    }
    return pair;
}

// Signs `file` and returns the signature file's bytes. `options` go to minisign as they are:
// -l for the legacy algorithm, -t TEXT for a trusted comment of one's own.
inline QByteArray sign(const KeyPair &key, const QString &file, const QStringList &options = {})
{
    const QString signature = file + QStringLiteral(".minisig");
    QFile::remove(signature);
    if (!run(QStringList{QStringLiteral("-S"), QStringLiteral("-s"), key.secretKeyFile,
                         QStringLiteral("-m"), file, QStringLiteral("-x"), signature}
             + options))
        return QByteArray();
    return readAll(signature);
}

// The signature file with line `index` (0 to 3) replaced.
inline QByteArray withLine(const QByteArray &file, int index, const QByteArray &line)
{
    QList<QByteArray> lines = file.split('\n');
    lines[index] = line;
    return lines.join('\n');
}

// The signature file with its second line (algorithm, key id, signature) changed by `edit`.
template<typename Edit>
QByteArray withSignatureBytes(const QByteArray &file, Edit edit)
{
    QByteArray bytes = QByteArray::fromBase64(file.split('\n').value(1));
    edit(bytes);
    return withLine(file, 1, bytes.toBase64());
}

} // namespace MinisignTool

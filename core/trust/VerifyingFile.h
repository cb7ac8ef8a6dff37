#pragma once

#include "core/trust/Sha256.h"

#include <QFile>
#include <QIODevice>

// A download's sink: writes into a file while counting the bytes and hashing them with SHA-256,
// so the file needs no second reading to be checked. A write that would take the file past the
// expected size fails at once and writes nothing (HttpClient then ends the transfer), so a
// server cannot fill the disk.
//
//   VerifyingFile file(path, update.Size, update.SHA256);
//   file.open(QIODevice::WriteOnly);                      // a fresh download
//   file.open(QIODevice::WriteOnly | QIODevice::Append);  // go on with a partial one
//   http.Get(url, file);
//   file.close();
//   if (file.check() != VerifyingFile::Check::Matches) ...
class VerifyingFile : public QIODevice
{
    Q_OBJECT

public:
    enum class Check {
        Matches,     // every expected value that was given holds (none given: always)
        WrongLength, // fewer bytes than expected, or a partial file already longer
        WrongHash,   // the expected length, other content
    };

    // `expectedSize` -1 and `expectedSha256` empty when unknown.
    VerifyingFile(const QString &path, qint64 expectedSize, const QByteArray &expectedSha256,
                  QObject *parent = nullptr);
    ~VerifyingFile() override;

    // WriteOnly empties the file; WriteOnly | Append keeps its bytes, which are hashed with the
    // first write, on the thread that writes (one reading of the part already downloaded, which
    // may take a while), or by check(). Any other mode fails. On failure, errorString() tells
    // why.
    bool open(OpenMode mode) override;
    void close() override;
    bool isSequential() const override { return true; }

    // Bytes in the file: those it held when opened for appending, and those written since.
    qint64 written() const { return m_written; }
    // What the bytes so far amount to; meant for after the transfer.
    Check check();
    // Whether a write was refused because it went past the expected size.
    bool overran() const { return m_overran; }

protected:
    qint64 readData(char *data, qint64 maxSize) override;
    qint64 writeData(const char *data, qint64 size) override;

private:
    // Feeds the hash with the bytes the file held when opened; false when they cannot be read.
    bool hashHeldBytes();

    QFile m_file;
    qint64 m_expectedSize;
    QByteArray m_expectedSha256;
    Sha256 m_hash; // fed only when a hash is expected: hashing costs more than the download
    qint64 m_unhashed = 0; // bytes the file held when opened for appending, until hashed

    qint64 m_written = 0;
    bool m_overran = false;
};

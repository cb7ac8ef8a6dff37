#pragma once

#include <QByteArray>
#include <QByteArrayView>

#include <memory>

class QIODevice;

// SHA-256 through libsodium, which hashes at about the speed of sha256sum: well over half as
// fast again as QCryptographicHash here, and a download is hashed while it streams.
class Sha256
{
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256 &) = delete;
    Sha256 &operator=(const Sha256 &) = delete;

    void reset();
    void addData(QByteArrayView data);
    // Adds everything `device` has left to read; false when reading fails.
    bool addData(QIODevice &device);
    // The 32-byte digest of what was added so far; adding may go on after.
    QByteArray result() const;

    // The digest of `data`.
    static QByteArray of(QByteArrayView data);
    // Whether `data` has the digest `expected`.
    static bool matches(QByteArrayView data, const QByteArray &expected);
    // Whether what `device` has left to read has the digest `expected`: false too when reading
    // fails.
    static bool matches(QIODevice &device, const QByteArray &expected);

private:
    struct State;
    std::unique_ptr<State> d;
};

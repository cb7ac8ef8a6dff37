/*
 * Wraps libsodium's incremental SHA-256: data is added in pieces, and the digest can be read at
 * any point. The static helpers run a fresh object over one buffer or device. A reset starts a new
 * digest on the same object.
 */
#include "core/trust/Sha256.h"

#include <QIODevice>

#include <sodium.h>

struct Sha256::State
{
    crypto_hash_sha256_state state;
};

Sha256::Sha256()
    : d(std::make_unique<State>())
{
    // Picks the fastest implementation for this processor; safe to call again.
    [[maybe_unused]] static const bool ready = sodium_init() >= 0;
    reset();
}

// Defined here because unique_ptr needs the complete State to delete it.
Sha256::~Sha256() = default;

void Sha256::reset()
{
    crypto_hash_sha256_init(&d->state);
}

void Sha256::addData(QByteArrayView data)
{
    crypto_hash_sha256_update(&d->state, reinterpret_cast<const unsigned char *>(data.data()),
                              quint64(data.size()));
}

bool Sha256::addData(QIODevice &device)
{
    // Blocks of 1 MiB keep memory use fixed however large the device's content is.
    QByteArray block(1 << 20, Qt::Uninitialized);
    for (;;) {
        const qint64 read = device.read(block.data(), block.size());
        if (read < 0)
            return false;
        // A read of 0 bytes can also mean that nothing is available yet; only a device at its end
        // counts as fully read.
        if (read == 0)
            return device.atEnd();
        addData(QByteArrayView(block.constData(), read));
    }
}

QByteArray Sha256::result() const
{
    // Finalising alters the state, so it runs on a copy and `d` can take more data.
    crypto_hash_sha256_state copy = d->state;
    QByteArray digest(crypto_hash_sha256_BYTES, Qt::Uninitialized);
    crypto_hash_sha256_final(&copy, reinterpret_cast<unsigned char *>(digest.data()));
    return digest;
}

QByteArray Sha256::of(QByteArrayView data)
{
    Sha256 hash;
    hash.addData(data);
    return hash.result();
}

bool Sha256::matches(QByteArrayView data, const QByteArray &expected)
{
    return of(data) == expected;
}

bool Sha256::matches(QIODevice &device, const QByteArray &expected)
{
    Sha256 hash;
    return hash.addData(device) && hash.result() == expected;
}

#include "core/trust/VerifyingFile.h"

using namespace Qt::StringLiterals;

namespace {

QString cannot(const QString &action, const QFile &file)
{
    return u"Cannot "_s + action + u" file \""_s + file.fileName() + u"\". "_s + file.errorString();
}

} // namespace

VerifyingFile::VerifyingFile(const QString &path, qint64 expectedSize,
                             const QByteArray &expectedSha256, QObject *parent)
    : QIODevice(parent)
    , m_file(path)
    , m_expectedSize(expectedSize)
    , m_expectedSha256(expectedSha256)
{
}

VerifyingFile::~VerifyingFile()
{
    close();
}

bool VerifyingFile::open(OpenMode mode)
{
    const OpenMode resume = WriteOnly | Append;
    if (mode != WriteOnly && mode != resume) {
        setErrorString(u"A download can only be written, from the start or appended to."_s);
        return false;
    }
    m_hash.reset();
    m_written = 0;
    m_unhashed = 0;
    if (mode == resume && m_file.exists()) {
        m_written = m_file.size();
        if (!m_expectedSha256.isEmpty())
            m_unhashed = m_written;
    }
    // Unbuffered: a full disk fails the write that hits it, not a later flush.
    if (!m_file.open(mode | Unbuffered)) {
        setErrorString(cannot(u"create"_s, m_file));
        return false;
    }
    return QIODevice::open(mode | Unbuffered);
}

void VerifyingFile::close()
{
    if (!isOpen())
        return;
    m_file.close();
    QIODevice::close();
}

VerifyingFile::Check VerifyingFile::check()
{
    if (m_expectedSize >= 0 && m_written != m_expectedSize)
        return Check::WrongLength;
    if (!m_expectedSha256.isEmpty() && (!hashHeldBytes() || m_hash.result() != m_expectedSha256))
        return Check::WrongHash;
    return Check::Matches;
}

bool VerifyingFile::hashHeldBytes()
{
    if (m_unhashed == 0)
        return true;
    // Until the first write the file holds just those bytes.
    QFile held(m_file.fileName());
    if (!held.open(ReadOnly) || !m_hash.addData(held)) {
        setErrorString(cannot(u"read"_s, held));
        return false;
    }
    m_unhashed = 0;
    return true;
}

qint64 VerifyingFile::readData(char *, qint64)
{
    return -1;
}

qint64 VerifyingFile::writeData(const char *data, qint64 size)
{
    if (m_expectedSize >= 0 && m_written + size > m_expectedSize) {
        m_overran = true;
        setErrorString(u"The server sent more than the expected "_s + QString::number(m_expectedSize)
                       + u" bytes."_s);
        return -1;
    }
    if (!m_expectedSha256.isEmpty() && !hashHeldBytes())
        return -1;
    const qint64 stored = m_file.write(data, size);
    if (stored != size) {
        setErrorString(cannot(u"write"_s, m_file));
        // What did reach the file is counted, so the length check still tells the truth.
        if (stored > 0) {
            if (!m_expectedSha256.isEmpty())
                m_hash.addData(QByteArrayView(data, stored));
            m_written += stored;
        }
        return -1;
    }
    if (!m_expectedSha256.isEmpty())
        m_hash.addData(QByteArrayView(data, size));
    m_written += size;
    return size;
}

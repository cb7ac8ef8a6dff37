#include "core/trust/VerifyingFile.h"

#include "core/fs/FileFailure.h"

using namespace Qt::StringLiterals;

namespace {

QString cannot(FileFailure::Action action, const QFile &file)
{
    return FileFailure::of(action, file).message();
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
        setErrorString(cannot(FileFailure::Action::Create, m_file));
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
        setErrorString(cannot(FileFailure::Action::Read, held));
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
    // A disk that fills cuts a write short without an error of its own: what is left is written
    // again, and the system says why it takes no more.
    for (qint64 stored = 0; stored < size;) {
        const qint64 written = m_file.write(data + stored, size - stored);
        if (written <= 0) {
            setErrorString(cannot(FileFailure::Action::Write, m_file));
            // What did reach the file is counted, so the length check still tells the truth.
            if (!m_expectedSha256.isEmpty())
                m_hash.addData(QByteArrayView(data, stored));
            m_written += stored;
            return -1;
        }
        stored += written;
    }
    if (!m_expectedSha256.isEmpty())
        m_hash.addData(QByteArrayView(data, size));
    m_written += size;
    return size;
}

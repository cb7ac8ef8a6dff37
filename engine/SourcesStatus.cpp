#include "engine/SourcesStatus.h"

#include "core/text/Counted.h"
#include "core/text/SizeText.h"

using namespace Qt::StringLiterals;

SourcesStatus::SourcesStatus(const Mirrors &mirrors, const QString &url, const QString &step,
                             QObject *parent)
    : QObject(parent)
    , m_mirrors(mirrors)
    , m_url(url)
    , m_step(step)
{
    connect(&mirrors, &Mirrors::note, this, [this](const QString &text) { m_notes.append(text); });
    connect(&m_ticks, &QTimer::timeout, this, &SourcesStatus::tell);
    if (m_mirrors.usableFor(m_url).size() > 1)
        m_ticks.start(1000);
}

void SourcesStatus::received(qint64 bytes)
{
    if (m_first < 0) {
        m_first = bytes;
        m_since.start();
    }
    m_received = bytes;
}

void SourcesStatus::tell()
{
    const qsizetype serving = m_mirrors.usableFor(m_url).size();
    const double seconds = m_since.isValid() ? double(std::max<qint64>(m_since.elapsed(), 1)) / 1000.0 : 1.0;
    const double speed = m_first < 0 ? 0.0 : double(m_received - m_first) / 1048576.0 / seconds;
    QStringList lines{m_step, u"%1 MB/s from %2"_s.arg(SizeText::megabytes(speed), counted(serving, u"server", u"servers"))};
    emit status((lines + m_notes).join(u"\r\n"_s));
}

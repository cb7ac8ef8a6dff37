/*
 * Puts together the status text of a running download from byte counts, silences and the mirrors'
 * notes. received() and silent() change the state that tell() turns into text. With several usable
 * places a timer also calls tell() each second; with one, text goes out when a silence is reported
 * or ends.
 */
#include "engine/SourcesStatus.h"

#include "core/text/Counted.h"

using namespace Qt::StringLiterals;

SourcesStatus::SourcesStatus(const Mirrors &mirrors, const QString &url, const QString &step,
                             QObject *parent)
    : QObject(parent)
    , m_mirrors(mirrors)
    , m_url(url)
    , m_step(step)
{
    connect(&mirrors, &Mirrors::note, this, [this](const QString &text) { m_notes.append(text); });
    // Whether the timer runs is settled here once and tells tell() which form to use, even if
    // places drop out later.
    connect(&m_ticks, &QTimer::timeout, this, &SourcesStatus::tell);
    if (m_mirrors.usableFor(m_url).size() > 1)
        m_ticks.start(1000);
}

void SourcesStatus::received(qint64 bytes)
{
    m_received = bytes;
    m_speed.add(bytes);
    // The end of a silence is told at once; other arrivals wait for the tick, so frequent calls do
    // not flood the status.
    if (!m_silence.isEmpty()) {
        m_silence.clear();
        tell();
    }
}

void SourcesStatus::silent(const QString &host, int seconds)
{
    m_silence = silenceText(host, seconds);
    tell();
}

QString SourcesStatus::silenceText(const QString &host, int seconds)
{
    return u"%1 has sent nothing for %2 seconds"_s.arg(host).arg(seconds);
}

void SourcesStatus::tell()
{
    // Counted anew each time, so the number falls as places are dropped.
    const qsizetype serving = m_mirrors.usableFor(m_url).size();
    // One place from the start: only the silence is told, after the step.
    if (!m_ticks.isActive()) {
        emit status(m_silence.isEmpty() ? m_step : m_step + u"\r\n"_s + m_silence);
        return;
    }
    // Nothing may have arrived since the last tick: a stall counts too.
    if (m_received >= 0)
        m_speed.add(m_received);
    const QString speed = m_speed.text(QLocale());
    const QString servers = counted(serving, u"server", u"servers");
    // Until there is a speed to show, the line names the servers alone, as in "From 3 servers".
    QStringList lines{m_step, speed.isEmpty() ? u"From "_s + servers : speed + u" from "_s + servers};
    if (!m_silence.isEmpty())
        lines.append(m_silence);
    emit status((lines + m_notes).join(u"\r\n"_s));
}

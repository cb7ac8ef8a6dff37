#include "cli/Reporter.h"

#include "core/text/SizeText.h"

#include <QJsonDocument>
#include <QLocale>

using namespace Qt::StringLiterals;

namespace {

QString megabytes(qint64 bytes)
{
    return SizeText::megabytes(double(bytes) / 1048576.0, QLocale::c());
}

// The least time between two progress reports, in milliseconds.
int progressInterval(Reporter::Mode mode)
{
    switch (mode) {
    case Reporter::Mode::Terminal:
        return 100;
    case Reporter::Mode::Lines:
        return 1000;
    case Reporter::Mode::Json:
        return 250;
    }
    return 1000;
}

} // namespace

Reporter::Reporter(Mode mode, std::FILE *out, std::FILE *err)
    : m_mode(mode)
    , m_out(out)
    , m_err(err)
{
}

void Reporter::status(const QString &text)
{
    if (m_mode == Mode::Json)
        writeJson({{u"event"_s, u"status"_s}, {u"text"_s, text}});
    else
        writeOut(text + u'\n');
}

void Reporter::transferBegin(qint64 total)
{
    m_total = total;
    m_received = 0;
    m_firstReceived = -1;
    m_shownReceived = -1;
    m_sinceBegin.start();
    m_sinceShown.invalidate();
    m_speed = {};
}

void Reporter::transferProgress(qint64 received)
{
    if (received != m_received)
        m_silence.clear();
    if (m_firstReceived < 0)
        m_firstReceived = received;
    m_received = received;
    m_speed.add(received);
    if (!m_sinceShown.isValid() || m_sinceShown.elapsed() >= progressInterval(m_mode))
        progress(false);
}

void Reporter::silence(const QString &text)
{
    m_silence = text;
    if (m_mode == Mode::Json)
        writeJson({{u"event"_s, u"silence"_s}, {u"text"_s, text}});
    else
        progress(false);
}

void Reporter::transferEnd()
{
    m_silence.clear();
    if (m_shownReceived != m_received)
        progress(true);
    else if (m_mode == Mode::Terminal)
        writeOut(u"\n"_s);
}

void Reporter::progress(bool last)
{
    m_sinceShown.start();
    m_shownReceived = m_received;
    const double seconds = double(std::max<qint64>(m_sinceBegin.elapsed(), 1)) / 1000.0;
    const double bytesPerSecond = double(m_received - std::max<qint64>(m_firstReceived, 0)) / seconds;
    const int percent = m_total > 0 ? int(m_received * 100 / m_total) : -1;

    if (m_mode == Mode::Json) {
        QJsonObject event{{u"event"_s, u"progress"_s},
                          {u"received"_s, m_received},
                          {u"bytesPerSecond"_s, qRound64(bytesPerSecond)}};
        if (m_total > 0) {
            event.insert(u"total"_s, m_total);
            event.insert(u"percent"_s, percent);
        }
        if (m_speed.current() >= 0)
            event.insert(u"recentBytesPerSecond"_s, qRound64(m_speed.current()));
        if (m_speed.best() >= 0)
            event.insert(u"bestBytesPerSecond"_s, qRound64(m_speed.best()));
        writeJson(event);
        return;
    }
    const QString speed = m_speed.text(QLocale::c());
    QString text = megabytes(m_received)
                   + (m_total > 0 ? u" of "_s + megabytes(m_total) : QString()) + u" MB, "_s
                   + (speed.isEmpty() ? megabytes(qint64(bytesPerSecond)) + u" MB/s"_s : speed);
    if (percent >= 0)
        text = u"%1% ("_s.arg(percent, 3) + text + u')';
    if (!m_silence.isEmpty())
        text += u"; "_s + m_silence;
    if (m_mode == Mode::Terminal)
        writeOut(u"\r"_s + text.leftJustified(60) + (last ? u"\n"_s : QString()));
    else
        writeOut(u"Downloaded "_s + text + u'\n');
}

void Reporter::error(const QString &message)
{
    m_error = message;
    std::fputs(qPrintable(u"VarnUpdater: "_s + message + u'\n'), m_err);
    std::fflush(m_err);
}

void Reporter::result(int exitCode, const QStringList &lines, const QJsonObject &details)
{
    if (m_mode != Mode::Json) {
        for (const QString &line : lines)
            writeOut(line + u'\n');
        return;
    }
    QJsonObject event = details;
    event.insert(u"event"_s, u"result"_s);
    event.insert(u"exitCode"_s, exitCode);
    if (!m_error.isEmpty())
        event.insert(u"error"_s, m_error);
    writeJson(event);
}

void Reporter::writeOut(const QString &text)
{
    std::fputs(text.toLocal8Bit().constData(), m_out);
    std::fflush(m_out);
}

void Reporter::writeJson(QJsonObject object)
{
    const QByteArray line = QJsonDocument(object).toJson(QJsonDocument::Compact) + '\n';
    std::fwrite(line.constData(), 1, size_t(line.size()), m_out);
    std::fflush(m_out);
}

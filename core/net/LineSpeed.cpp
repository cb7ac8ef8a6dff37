/*
 * Measures a download's speed over a sliding window of samples, each a time and the total bytes so
 * far. add() feeds and trims the window and raises the best speed; text() shows the present speed
 * beside it.
 */
#include "core/net/LineSpeed.h"

#include "core/text/SizeText.h"

using namespace Qt::StringLiterals;

void LineSpeed::add(qint64 bytes)
{
    if (!m_clock.isValid())
        m_clock.start();
    add(m_clock.elapsed(), bytes);
}

void LineSpeed::add(qint64 ms, qint64 bytes)
{
    // A total that falls means the count began anew; the old samples would give a negative speed.
    // The best speed is kept.
    if (!m_samples.empty() && bytes < m_samples.back().second)
        m_samples.clear();
    m_samples.emplace_back(ms, bytes);
    // The oldest sample kept is the last one at or before the window's start.
    while (m_samples.size() > 2 && m_samples[1].first <= ms - WindowMs)
        m_samples.pop_front();
    // Only a full window may set the best, so a short burst does not.
    if (ms - m_samples.front().first >= WindowMs)
        m_best = std::max(m_best, current());
}

double LineSpeed::current() const
{
    if (m_samples.empty())
        return -1;
    const auto &[firstMs, firstBytes] = m_samples.front();
    const auto &[lastMs, lastBytes] = m_samples.back();
    if (lastMs - firstMs < 500)
        return -1;
    // From 0 bytes at 0 ms to 4194304 at 2000 ms gives 2097152 bytes per second, 2 MB/s.
    return double(lastBytes - firstBytes) * 1000.0 / double(lastMs - firstMs);
}

QString LineSpeed::text(const QLocale &locale) const
{
    const double now = current();
    if (now < 0)
        return {};
    const auto megabytes = [&locale](double bytesPerSecond) {
        return SizeText::megabytes(bytesPerSecond / 1048576.0, locale);
    };
    if (m_best < 0)
        return megabytes(now) + u" MB/s"_s;
    // A window not yet full may be faster than the recorded best, hence the larger of the two.
    return u"%1 of %2 MB/s"_s.arg(megabytes(now), megabytes(std::max(m_best, now)));
}

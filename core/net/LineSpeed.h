#pragma once

#include <QElapsedTimer>
#include <QLocale>
#include <QString>

#include <deque>
#include <utility>

// The speed of a transfer over its last few seconds, beside the best it has reached: "12.10 of
// 12.50 MB/s". Where the two stay close, the line (or the hosts) gives what it can; a speed far
// below the best tells a line that could give more. An average since the start would hide both.
class LineSpeed
{
public:
    static constexpr qint64 WindowMs = 3000;

    // `bytes`: all that arrived so far, now; its own clock starts at the first call.
    void add(qint64 bytes);
    // The same at `ms` on a steady clock. Fewer bytes than before (a download begun again) start
    // a new measure; the best stays.
    void add(qint64 ms, qint64 bytes);

    // Bytes a second over the last window, or -1 before half a second has passed.
    double current() const;
    // The highest speed of a whole window, or -1 before one has passed.
    double best() const { return m_best; }

    // "12.10 of 12.50 MB/s"; "12.10 MB/s" before a whole window; empty before half a second.
    QString text(const QLocale &locale) const;

private:
    std::deque<std::pair<qint64, qint64>> m_samples; // (ms, bytes), oldest first
    double m_best = -1;
    QElapsedTimer m_clock;
};

#include "core/archive/SevenZipProgress.h"

namespace {

bool isSeparator(char c)
{
    return c == '\b' || c == '\r' || c == '\n';
}

// A line longer than this holds no percentage at its start that was not read already.
constexpr qsizetype longestKept = 1024;

} // namespace

int SevenZipProgress::feed(QByteArrayView output)
{
    for (const char c : output) {
        if (isSeparator(c)) {
            readSegment(m_unfinished);
            m_unfinished.clear();
        } else if (m_unfinished.size() < longestKept) {
            m_unfinished.append(c);
        }
    }
    // "  42%" is complete once its percent sign has arrived, even before the separator.
    readSegment(m_unfinished);
    return m_percent;
}

// A segment that begins with blanks, one to three digits and a percent sign.
void SevenZipProgress::readSegment(QByteArrayView segment)
{
    qsizetype i = 0;
    while (i < segment.size() && segment[i] == ' ')
        ++i;
    int value = 0;
    const qsizetype digitsStart = i;
    while (i < segment.size() && i - digitsStart < 3 && segment[i] >= '0' && segment[i] <= '9')
        value = value * 10 + (segment[i++] - '0');
    if (i > digitsStart && i < segment.size() && segment[i] == '%' && value <= 100)
        m_percent = value;
}

#pragma once

#include <QByteArray>
#include <QByteArrayView>

// Follows the percentage 7-Zip prints while it unpacks with -bsp1 ("  42% 12 - varngame/file",
// rubbed out with backspaces and printed anew), from its output in the pieces a pipe delivers.
class SevenZipProgress
{
public:
    // Reads the next piece of 7-Zip's standard output. Returns the latest percentage seen so
    // far, 0 to 100, or -1 before the first one.
    int feed(QByteArrayView output);

    int percent() const { return m_percent; }

private:
    void readSegment(QByteArrayView segment);

    QByteArray m_unfinished; // the text after the last backspace, carriage return or line feed
    int m_percent = -1;
};

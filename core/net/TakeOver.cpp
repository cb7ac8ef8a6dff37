/*
 * Divides what is left of a span in proportion to two speeds, rounding the cut up to the grain.
 */
#include "core/net/TakeOver.h"

#include <algorithm>

qint64 TakeOver::split(qint64 at, qint64 end, double theirSpeed, double ownSpeed, qint64 leastSpan, qint64 grain)
{
    const qint64 left = end - at;
    if (left < 2 * leastSpan)
        return at;
    const double theirs = std::max(theirSpeed, 1.0);
    const double own = ownSpeed > 0 ? ownSpeed : theirs;
    const qint64 kept = std::clamp<qint64>(qint64(double(left) * theirs / (theirs + own)), leastSpan,
                                           left - leastSpan);
    const qint64 step = std::max<qint64>(grain, 1);
    // From 0 to 100 at speeds 30 and 10, least 10, grain 16: 75 kept becomes 80.
    const qint64 split = std::min((at + kept + step - 1) / step * step, end - leastSpan);
    return std::max(split, at);
}

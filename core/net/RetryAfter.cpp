/*
 * Reads a wait given in a header as milliseconds. parse() takes a value of digits alone as seconds
 * and hands everything else to httpDate(), which tries three date layouts in turn and builds a UTC
 * time through dateTime(). Text that fits no layout, or names no real day or time, ends as an
 * invalid QDateTime, which parse() turns into -1.
 */
#include "core/net/RetryAfter.h"

#include <QRegularExpression>
#include <QStringList>
#include <QTimeZone>

#include <algorithm>

using namespace Qt::StringLiterals;

namespace RetryAfter {

namespace {

int monthNumber(const QString &name)
{
    static const QStringList months{u"Jan"_s, u"Feb"_s, u"Mar"_s, u"Apr"_s, u"May"_s, u"Jun"_s,
                                    u"Jul"_s, u"Aug"_s, u"Sep"_s, u"Oct"_s, u"Nov"_s, u"Dec"_s};
    // An unknown name is not found (-1) and gives month 0, which makes the QDate invalid and so
    // the whole date.
    return int(months.indexOf(name)) + 1;
}

QDateTime dateTime(int year, const QString &month, int day, const QString &time)
{
    return {QDate(year, monthNumber(month), day), QTime::fromString(time, u"HH:mm:ss"_s), QTimeZone::utc()};
}

} // namespace

QDateTime httpDate(QByteArrayView value)
{
    static const QRegularExpression imfFixdate(
        u"^[A-Z][a-z]{2}, (\\d{2}) ([A-Z][a-z]{2}) (\\d{4}) (\\d{2}:\\d{2}:\\d{2}) GMT$"_s);
    static const QRegularExpression rfc850(
        u"^[A-Z][a-z]+, (\\d{2})-([A-Z][a-z]{2})-(\\d{2}) (\\d{2}:\\d{2}:\\d{2}) GMT$"_s);
    static const QRegularExpression asctime(
        u"^[A-Z][a-z]{2} ([A-Z][a-z]{2}) ([ \\d]\\d) (\\d{2}:\\d{2}:\\d{2}) (\\d{4})$"_s);
    const QString text = QString::fromLatin1(value.trimmed());
    if (const QRegularExpressionMatch date = imfFixdate.match(text); date.hasMatch())
        return dateTime(date.captured(3).toInt(), date.captured(2), date.captured(1).toInt(), date.captured(4));
    if (const QRegularExpressionMatch date = rfc850.match(text); date.hasMatch()) {
        // Two digits of a year are taken as the nearest such year that is not far ahead.
        const int year = date.captured(3).toInt();
        // The cut lies at 70: 69 gives 2069, 94 gives 1994.
        return dateTime(year + (year < 70 ? 2000 : 1900), date.captured(2), date.captured(1).toInt(),
                        date.captured(4));
    }
    if (const QRegularExpressionMatch date = asctime.match(text); date.hasMatch())
        return dateTime(date.captured(4).toInt(), date.captured(1), date.captured(2).trimmed().toInt(),
                        date.captured(3));
    return {};
}

qint64 parse(QByteArrayView value, const QDateTime &answeredAt)
{
    const QByteArrayView text = value.trimmed();
    // all_of() is true for no characters, so without the first test an empty value would ask for a
    // wait of 0 instead of being rejected.
    if (!text.isEmpty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        // Ten digits and more are years: as good as never, kept from overflowing.
        const qint64 seconds = text.size() > 9 ? 999999999 : text.toLongLong();
        return seconds * 1000;
    }
    const QDateTime until = httpDate(text);
    if (!until.isValid() || !answeredAt.isValid())
        return -1;
    // Clamped so that a date already passed cannot come out negative and be mistaken for the -1 of
    // an unreadable value.
    return std::max<qint64>(answeredAt.msecsTo(until), 0);
}

} // namespace RetryAfter

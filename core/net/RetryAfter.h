#pragma once

#include <QByteArrayView>
#include <QDateTime>

// What a host under load asks of its clients with "Retry-After" (beside a 503 or a 429): how long
// to wait before asking again. Pure functions over the header's bytes.
namespace RetryAfter {

// The milliseconds `value` asks to wait: delay-seconds ("120"), or an HTTP date counted from
// `answeredAt` (the answer's own Date, so that a player's wrong clock does not matter). A date
// already passed is 0; -1 when the value is neither.
qint64 parse(QByteArrayView value, const QDateTime &answeredAt);

// An HTTP date in UTC: "Sun, 06 Nov 1994 08:49:37 GMT", or the obsolete forms a client must read
// too, "Sunday, 06-Nov-94 08:49:37 GMT" and "Sun Nov  6 08:49:37 1994". Invalid for anything else.
QDateTime httpDate(QByteArrayView value);

} // namespace RetryAfter

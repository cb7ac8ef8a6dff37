#pragma once

#include <QtGlobal>

namespace TakeOver {

// Where an idle place splits a span that has [at, end) still to come, taking the far end: so
// that both ends are reached at about the same time at the two places' speeds (bytes per second;
// halves while the idle place has none yet), each part at least `leastSpan`, at a multiple of
// `grain` from the start of the item (a piece then comes from one place, and a damaged one names
// its sender). `at` when the span is too short to share.
qint64 split(qint64 at, qint64 end, double theirSpeed, double ownSpeed, qint64 leastSpan, qint64 grain);

} // namespace TakeOver

#pragma once

#include <QString>

// The newest signature timestamp of a manifest the updater has used, kept in a file of its own
// in the updater's folder ("Trust.cfg", one line "Timestamp=N"), so that an older signed
// manifest replayed later is refused. The settings file is never touched.
namespace TrustStore {

QString fileName();

// 0 when the file is missing, unreadable or holds no such number.
qint64 newestTimestamp(const QString &folder);

// Writes `timestamp` when it is newer than the stored one, and nothing otherwise (the file then
// keeps its content and date). Creates the folder when needed. Throws Exception when the file
// cannot be written; the previous file is kept whole then.
void remember(const QString &folder, qint64 timestamp);

} // namespace TrustStore

/*
 * Builds the shell command that waits for a process to end, then replaces and starts an
 * executable.
 */
#include "core/SelfReplacement.h"

using namespace Qt::StringLiterals;

namespace SelfReplacement {

namespace {

const QString script = uR"(pid=$1 new=$2 target=$3
tries=0
while kill -0 "$pid" 2>/dev/null && [ "$tries" -lt 50 ]; do
    sleep 0.1
    tries=$((tries + 1))
done
mv -f -- "$new" "$target"
exec "$target"
)"_s;

} // namespace

ProcessCommand posixCommand(qint64 processId, const QString &newFile, const QString &executable)
{
    // The `sh` after the script becomes $0, so the process id lands in $1.
    return {{u"-c"_s, script, u"sh"_s, QString::number(processId), newFile, executable}, QString()};
}

} // namespace SelfReplacement

#pragma once

#include <QString>

// The names Windows cannot hold, judged on every system: a release must install alike
// everywhere, and Windows refuses such a name or takes it for another (a device, a name without
// its trailing dot). Names that differ only in letter case are one name there too; that is a
// rule over several paths, which TreePaths applies.
namespace WindowsName {

// Why Windows cannot hold some name of `path` ('/' or '\' between names), as the end of a
// sentence that names it ("\"nul.txt\" is a device name", "\"a.\" ends in a dot"); empty when
// it can. Refused: a name ending in a dot or a blank; a device name (CON, PRN, AUX, NUL,
// COM0-COM9, LPT0-LPT9, CONIN$, CONOUT$, in any case, with or without an extension); the
// characters < > : " | ? * and control characters. Empty, "." and ".." steps are no names: they
// are GamePath's to judge.
QString problem(const QString &path);

} // namespace WindowsName

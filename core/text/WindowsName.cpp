#include "core/text/WindowsName.h"

#include "core/text/GamePath.h"

using namespace Qt::StringLiterals;

namespace WindowsName {

namespace {

// Windows reads these as devices whatever follows the first dot ("nul.tar.gz" is NUL), and
// drops blanks before that dot. The superscript digits count as digits there.
// No QRegularExpression in this file: it runs on worker threads, and in the mingw-w64 build a
// thread that ran one crashes the program as it ends (freeing the expressions' per-thread stack).
bool isDeviceName(const QString &name)
{
    QStringView stem = QStringView(name).left(name.indexOf(u'.'));
    while (stem.endsWith(u' '))
        stem.chop(1);
    for (const QStringView device : {u"CON", u"PRN", u"AUX", u"NUL", u"CONIN$", u"CONOUT$"}) {
        if (stem.compare(device, Qt::CaseInsensitive) == 0)
            return true;
    }
    static const QString digits = u"0123456789\u00B9\u00B2\u00B3"_s;
    return stem.size() == 4 && digits.contains(stem[3])
        && (stem.startsWith(u"COM", Qt::CaseInsensitive) || stem.startsWith(u"LPT", Qt::CaseInsensitive));
}

QString nameProblem(const QString &name)
{
    const QString quoted = u'"' + name + u'"';
    for (const QChar c : name) {
        if (c.unicode() < 0x20)
            // Not shown: it would break the line the message is read on.
            return u"a name holds the control character 0x%1"_s.arg(int(c.unicode()), 2, 16,
                                                                     QChar(u'0'));
        if (u"<>:\"|?*"_s.contains(c))
            return u"%1 holds '%2'"_s.arg(quoted, c);
    }
    if (name.endsWith(u'.'))
        return u"%1 ends in a dot"_s.arg(quoted);
    if (name.endsWith(u' '))
        return u"%1 ends in a blank"_s.arg(quoted);
    if (isDeviceName(name))
        return u"%1 is a device name"_s.arg(quoted);
    return {};
}

} // namespace

QString problem(const QString &path)
{
    for (const QString &name : GamePath::split(path)) {
        if (name.isEmpty() || name == u"."_s || name == u".."_s)
            continue;
        if (QString problem = nameProblem(name); !problem.isEmpty())
            return problem;
    }
    return {};
}

} // namespace WindowsName

#include "core/text/WindowsName.h"

#include <QRegularExpression>
#include <QStringList>

using namespace Qt::StringLiterals;

namespace WindowsName {

namespace {

// Windows reads these as devices whatever follows the first dot ("nul.tar.gz" is NUL), and
// drops blanks before that dot. The superscript digits count as digits there.
bool isDeviceName(const QString &name)
{
    static const QRegularExpression device(
        u"^(CON|PRN|AUX|NUL|CONIN\\$|CONOUT\\$|(COM|LPT)[0-9\u00B9\u00B2\u00B3]) *(\\..*)?$"_s,
        QRegularExpression::CaseInsensitiveOption);
    return device.match(name).hasMatch();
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
    static const QRegularExpression separators(u"[/\\\\]"_s);
    for (const QString &name : path.split(separators)) {
        if (name.isEmpty() || name == u"."_s || name == u".."_s)
            continue;
        if (QString problem = nameProblem(name); !problem.isEmpty())
            return problem;
    }
    return {};
}

} // namespace WindowsName

/*
 * Words what a comparison found for a person: a clause on the damaged and missing files, and the
 * pronoun for going on from it.
 */
#include "engine/Reports.h"

#include "core/text/Counted.h"

using namespace Qt::StringLiterals;

QString VerifyReport::problem() const
{
    const qsizetype wrong = damaged.size() + missing.size();
    // With both lists empty this still says "damaged", so ask only when something is wrong.
    const QString what = missing.isEmpty() ? u"damaged"_s : damaged.isEmpty() ? u"missing"_s
                                                                            : u"damaged or missing"_s;
    return u"%1 of Varn %2 %3 %4"_s.arg(counted(wrong, u"file", u"files"), version,
                                        wrong == 1 ? u"is"_s : u"are"_s, what);
}

QString VerifyReport::them() const
{
    return damaged.size() + missing.size() == 1 ? u"it"_s : u"them"_s;
}

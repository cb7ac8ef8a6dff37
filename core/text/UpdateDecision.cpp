/*
 * Tests the latest versions from Fix down to Base and returns the fixed row of the first one
 * covered.
 */
#include "core/text/UpdateDecision.h"

#include "core/text/VersionOrder.h"

using namespace Qt::StringLiterals;

UpdateDecision UpdateDecision::decide(const QString &installed, const ComponentUpdates &updates)
{
    const QString redownload = u"Redownload"_s;
    const QString update = u"Update"_s;
    const QString none = u"---"_s;
    auto covers = [&](Component component) {
        // An installed version equal to the latest counts as covered.
        return !VersionOrder::isBelow(installed, updates[component].Version);
    };

    if (covers(Fix))
        return {{true, true, true}, {true, true, true}, {redownload, redownload, redownload}, {}};
    // With Patch 1.1 and Fix 1.2, an installed 1.1 lands here: Fix is offered.
    if (covers(Patch))
        return {{true, true, false}, {true, true, true}, {redownload, redownload, update}, Fix};
    if (covers(Base))
        return {{true, false, false}, {true, true, false}, {redownload, update, none}, Patch};
    return {{false, false, false}, {true, false, false}, {update, none, none}, Base};
}

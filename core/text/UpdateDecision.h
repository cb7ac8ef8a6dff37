#pragma once

#include "core/text/Manifest.h"

#include <QString>

#include <array>
#include <optional>

// What the component rows show after a check, from the installed version and the latest Base,
// Patch and Fix versions: the first of four rows whose condition holds.
struct UpdateDecision
{
    std::array<bool, 3> checked;         // Base, Patch, Fix: the installed version covers it
    std::array<bool, 3> enabled;         // their Update buttons
    std::array<QString, 3> captions;     // "Redownload", "Update" or "---"
    std::optional<Component> offered;    // the component whose update comes next

    static UpdateDecision decide(const QString &installed, const ComponentUpdates &updates);
};

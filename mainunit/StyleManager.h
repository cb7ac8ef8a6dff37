#pragma once

#include <QString>

// The program's named visual styles, kept in its resources as style sheets (":/styles/NAME.qss")
// on top of the Fusion style and its light palette.
class StyleManager
{
public:
    // Applies the style of that name. Without one, shows "Style 'NAME' not found" and leaves
    // the system's look in place; returns whether the style was applied.
    static bool TrySetStyle(const QString &name);
};

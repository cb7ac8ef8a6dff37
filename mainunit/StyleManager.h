#pragma once

#include <QPalette>
#include <QString>

// The program's named visual styles, kept in its resources as style sheets (":/styles/NAME.qss")
// on top of the Fusion style and its light palette. Where the system's colours are dark or of
// high contrast, they stay: the "System" sheet then draws in them.
class StyleManager
{
public:
    // Applies the style of that name, or keeps the system's dark or high-contrast colours with
    // the "System" sheet. Without the sheet, shows "Style 'NAME' not found" and leaves the
    // system's look in place; returns whether a style was applied.
    static bool TrySetStyle(const QString &name);

    // Whether these colours are a dark theme's (light text on a darker window) or a high-contrast
    // theme's (black text on white): a light style would undo what the user chose.
    static bool isDarkOrHighContrast(const QPalette &palette);

    // The system's colours, with disabled text that can be read on its background.
    static QPalette withReadableDisabledText(QPalette palette);
};

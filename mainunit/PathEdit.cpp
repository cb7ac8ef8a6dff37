/*
 * Drops the selection that gaining focus makes, unless text was already selected.
 */
#include "mainunit/PathEdit.h"

void PathEdit::focusInEvent(QFocusEvent *event)
{
    const bool hadSelection = hasSelectedText();
    QLineEdit::focusInEvent(event);
    if (!hadSelection)
        deselect();
}

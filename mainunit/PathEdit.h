#pragma once

#include <QLineEdit>

// The path box: unlike a plain line edit it does not select its whole text when the focus
// arrives by the keyboard, so a Tab into it does not set up the path to be typed over.
class PathEdit : public QLineEdit
{
    Q_OBJECT

public:
    using QLineEdit::QLineEdit;

protected:
    void focusInEvent(QFocusEvent *event) override;
};

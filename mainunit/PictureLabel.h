#pragma once

#include <QImage>
#include <QLabel>

// The logo's box: a picture scaled down to fit, proportions kept, drawn from the top-left corner.
// It is scaled from the full-size picture for the pixel ratio of the screen it is painted on, so
// that it stays sharp at 150 % and 200 % and on a screen of another ratio.
class PictureLabel : public QLabel
{
    Q_OBJECT

public:
    using QLabel::QLabel;

    void setPicture(QImage picture);

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    void scaleFor(qreal ratio);

    QImage m_picture;
};

// The logo for a window of these colours: its name, dark blue on a light window, takes the
// window's text colour on a dark one, where dark blue would not show.
QImage logoFor(const QImage &logo, const QPalette &palette);

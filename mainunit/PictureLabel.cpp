/*
 * Keeps the full-size picture and derives the label's pixmap from it, once when it is set and
 * again in paintEvent when the pixel ratio has changed. logoFor is separate: it prepares a logo's
 * colours before it is handed to setPicture.
 */
#include "mainunit/PictureLabel.h"

#include <QPalette>

void PictureLabel::setPicture(QImage picture)
{
    m_picture = std::move(picture);
    scaleFor(devicePixelRatioF());
}

void PictureLabel::paintEvent(QPaintEvent *event)
{
    // A window moved to a screen of another pixel ratio is painted anew.
    if (!m_picture.isNull() && pixmap().devicePixelRatio() != devicePixelRatioF())
        scaleFor(devicePixelRatioF());
    QLabel::paintEvent(event);
}

void PictureLabel::scaleFor(qreal ratio)
{
    // At ratio 1.5 a label of 200 by 100 gets a picture fitted into 300 by 150 pixels; the ratio
    // set on the pixmap brings it back to the label's size when drawn.
    QPixmap scaled = QPixmap::fromImage(
        m_picture.scaled(size() * ratio, Qt::KeepAspectRatio, Qt::SmoothTransformation));
    scaled.setDevicePixelRatio(ratio);
    setPixmap(scaled);
}

QImage logoFor(const QImage &logo, const QPalette &palette)
{
    const QColor text = palette.color(QPalette::WindowText);
    if (palette.color(QPalette::Window).lightness() >= text.lightness())
        return logo;
    // In this format each pixel can be read and written as one QRgb.
    QImage recoloured = logo.convertToFormat(QImage::Format_ARGB32);
    for (int y = 0; y < recoloured.height(); ++y) {
        auto *line = reinterpret_cast<QRgb *>(recoloured.scanLine(y));
        for (int x = 0; x < recoloured.width(); ++x) {
            // The name's dark blue; the badge and "UPDATER" are orange and white.
            if (qBlue(line[x]) < 90 && qRed(line[x]) < 90)
                line[x] = qRgba(text.red(), text.green(), text.blue(), qAlpha(line[x]));
        }
    }
    return recoloured;
}

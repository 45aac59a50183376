// SPDX-License-Identifier: GPL-2.0-or-later
#include "ui/window_icon.h"

#include <QImage>
#include <QImageReader>
#include <QPainter>
#include <QPixmap>

namespace kestrel::ui {

namespace {

// The SVG's picture at 32 pixels, drawn without any image plug-in.
QIcon drawnIcon()
{
    QPixmap pixmap(32, 32);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setBrush(QColor(47, 93, 58));
    painter.setPen(Qt::NoPen);
    painter.drawRoundedRect(QRectF(1, 5, 30, 22), 3, 3);
    painter.setBrush(QColor(198, 230, 198));
    painter.drawRect(QRectF(5, 8, 22, 16));
    painter.setBrush(QColor(47, 93, 58));
    const QPointF wing[] = {{7, 20}, {15, 12}, {18, 15}, {25, 10}, {21, 17}, {17, 15}};
    painter.drawPolygon(wing, 6);
    return QIcon(pixmap);
}

} // namespace

QIcon windowIcon(const QString& svgPath)
{
    // Rendered once per size the desktop asks for; the reader tells
    // whether the plug-in is there and the file is a drawing it reads.
    QImageReader reader(svgPath, "svg");
    if (!reader.canRead())
        return drawnIcon();
    QIcon icon;
    for (int size : {16, 22, 24, 32, 48, 64, 128, 256}) {
        QImageReader sized(svgPath, "svg");
        sized.setScaledSize(QSize(size, size));
        const QImage image = sized.read();
        if (image.isNull())
            return drawnIcon();
        icon.addPixmap(QPixmap::fromImage(image));
    }
    return icon;
}

} // namespace kestrel::ui

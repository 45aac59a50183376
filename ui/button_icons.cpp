// SPDX-License-Identifier: GPL-2.0-or-later
#include "ui/button_icons.h"

#include "ui/icon_button.h"

#include <QGuiApplication>
#include <QPainter>
#include <QPainterPath>

namespace kestrel::ui {

namespace {

// Draws the glyph in a 16 x 16 box.
void drawGlyph(QPainter& p, Glyph glyph, const QColor& colour)
{
    p.setRenderHint(QPainter::Antialiasing);
    QPen pen(colour, 2.0, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    p.setPen(pen);
    p.setBrush(Qt::NoBrush);
    // The first argument is the x of the upright side, the second the x of the tip, so swapping
    // their order mirrors the arrow. Like bar(), it fills without an outline and then puts back
    // the stroke pen and the empty brush, so that later strokes are not drawn filled.
    auto triangle = [&](qreal left, qreal right) {
        // Points right when right > left.
        const QPointF points[] = {{left, 3.5}, {right, 8}, {left, 12.5}};
        p.setPen(Qt::NoPen);
        p.setBrush(colour);
        p.drawPolygon(points, 3);
        p.setPen(pen);
        p.setBrush(Qt::NoBrush);
    };
    auto bar = [&](qreal x) {
        p.setPen(Qt::NoPen);
        p.setBrush(colour);
        p.drawRect(QRectF(x, 3.5, 2, 9));
        p.setPen(pen);
        p.setBrush(Qt::NoBrush);
    };
    switch (glyph) {
    case Glyph::Add:
        p.drawLine(QPointF(8, 3), QPointF(8, 13));
        p.drawLine(QPointF(3, 8), QPointF(13, 8));
        break;
    case Glyph::Edit: {
        p.drawLine(QPointF(4, 12), QPointF(12, 4));
        p.setPen(QPen(colour, 1.2));
        p.drawLine(QPointF(2.5, 13.5), QPointF(5.5, 13.5));
        break;
    }
    case Glyph::Delete:
        p.drawLine(QPointF(4, 4), QPointF(12, 12));
        p.drawLine(QPointF(12, 4), QPointF(4, 12));
        break;
    case Glyph::Convert: {
        // Film frame with an arrow out of it.
        p.setPen(QPen(colour, 1.4));
        p.drawRect(QRectF(1.5, 3.5, 7, 9));
        p.setPen(pen);
        p.drawLine(QPointF(9, 8), QPointF(14, 8));
        p.drawLine(QPointF(11.5, 5.5), QPointF(14, 8));
        p.drawLine(QPointF(11.5, 10.5), QPointF(14, 8));
        break;
    }
    case Glyph::Help: {
        QPainterPath hook;
        hook.moveTo(5, 6);
        hook.cubicTo(5, 2.5, 11, 2.5, 11, 5.5);
        hook.cubicTo(11, 8, 8, 8, 8, 10.5);
        p.drawPath(hook);
        // A point drawn with the round-capped pen, 2 units wide, comes out as a round dot.
        p.drawPoint(QPointF(8, 13.5));
        break;
    }
    case Glyph::About:
        p.setPen(QPen(colour, 1.4));
        p.drawEllipse(QRectF(1.5, 1.5, 13, 13));
        p.setPen(pen);
        p.drawLine(QPointF(8, 7.5), QPointF(8, 11.5));
        p.drawPoint(QPointF(8, 4.8));
        break;
    case Glyph::Close:
        p.setPen(QPen(colour, 1.4));
        p.drawRect(QRectF(2.5, 2.5, 11, 11));
        p.setPen(pen);
        p.drawLine(QPointF(5.5, 5.5), QPointF(10.5, 10.5));
        p.drawLine(QPointF(10.5, 5.5), QPointF(5.5, 10.5));
        break;
    case Glyph::Play:
        triangle(4.5, 12.5);
        break;
    case Glyph::Pause:
        bar(4.5);
        bar(9.5);
        break;
    case Glyph::Stop:
        p.setPen(Qt::NoPen);
        p.setBrush(colour);
        p.drawRect(QRectF(4, 4, 8, 8));
        break;
    case Glyph::First:
        // The bar covers x 2.5 to 4.5 and the triangle's tip is at 4.5, so the two just touch.
        bar(2.5);
        triangle(12.5, 4.5);
        break;
    case Glyph::Previous:
        triangle(8.5, 2.5);
        triangle(14, 8);
        break;
    case Glyph::Next:
        triangle(2, 8);
        triangle(7.5, 13.5);
        break;
    case Glyph::Last:
        triangle(3.5, 11.5);
        bar(11.5);
        break;
    }
}

QPixmap glyphPixmap(Glyph glyph, const QColor& colour, int size)
{
    QPixmap pixmap(size, size);
    // A new pixmap's contents are undefined, so it must be cleared before anything is drawn on it.
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    // For size 32 the factor is 2: a stroke 2 units wide becomes 4 pixels wide.
    painter.scale(size / 16.0, size / 16.0);
    drawGlyph(painter, glyph, colour);
    return pixmap;
}

// `a` moved towards `b` by `t` (0..1).
QColor mix(const QColor& a, const QColor& b, qreal t)
{
    return QColor::fromRgbF(float(a.redF() + (b.redF() - a.redF()) * t),
                            float(a.greenF() + (b.greenF() - a.greenF()) * t),
                            float(a.blueF() + (b.blueF() - a.blueF()) * t));
}

} // namespace

bool isDarkPalette(const QPalette& palette)
{
    return palette.color(QPalette::Window).lightness() <
           palette.color(QPalette::WindowText).lightness();
}

QColor activeButtonBackground(const QPalette& palette)
{
    return isDarkPalette(palette) ? palette.color(QPalette::Button).lighter(140)
                                  : kActiveButtonBackground;
}

QColor logBackground(const QPalette& palette)
{
    // A green tint of the base colour.
    const QColor green = isDarkPalette(palette) ? QColor(30, 70, 40) : QColor(198, 230, 198);
    return mix(palette.color(QPalette::Base), green, isDarkPalette(palette) ? 0.6 : 1.0);
}

QIcon buttonIcon(Glyph glyph, bool active)
{
    return buttonIcon(glyph, active, QGuiApplication::palette());
}

QIcon buttonIcon(Glyph glyph, bool active, const QPalette& palette)
{
    const bool dark = isDarkPalette(palette);
    const QColor text = palette.color(QPalette::ButtonText);
    const QColor colour = active ? (dark ? QColor(120, 210, 140) : QColor(30, 110, 60))
                                 : mix(text, palette.color(QPalette::Button), 0.2);
    QIcon icon;
    for (int size : {16, 32})
        icon.addPixmap(glyphPixmap(glyph, colour, size));
    return icon;
}

QPixmap listBackgroundTile()
{
    return listBackgroundTile(QGuiApplication::palette());
}

QPixmap listBackgroundTile(const QPalette& palette)
{
    // Paper in the base colour (pale in a light theme) with faint feather
    // strokes a little towards the text colour.
    const bool dark = isDarkPalette(palette);
    const QColor base = palette.color(QPalette::Base);
    const QColor paper = dark ? base : mix(base, QColor(250, 249, 242), 0.8);
    const QColor stroke = mix(paper, dark ? palette.color(QPalette::Text) : QColor(200, 215, 190),
                              dark ? 0.08 : 0.45);
    QPixmap tile(96, 96);
    tile.fill(paper);
    QPainter p(&tile);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(stroke, 1.2));
    for (int i = 0; i < 2; ++i) {
        const qreal ox = i * 48.0;
        const qreal oy = i * 48.0;
        QPainterPath quill;
        quill.moveTo(ox + 6, oy + 40);
        quill.cubicTo(ox + 18, oy + 28, ox + 30, oy + 18, ox + 44, oy + 8);
        p.drawPath(quill);
        for (int k = 1; k < 6; ++k) {
            const qreal t = k / 6.0;
            const QPointF at(ox + 6 + 38 * t, oy + 40 - 32 * t);
            p.drawLine(at, at + QPointF(-4, -7));
            p.drawLine(at, at + QPointF(7, 4));
        }
    }
    return tile;
}

} // namespace kestrel::ui

// SPDX-License-Identifier: GPL-2.0-or-later
#include "ui/icon_button.h"

#include <QEnterEvent>
#include <QMouseEvent>
#include <QPainter>

namespace kestrel::ui {

namespace {

constexpr int kIconSize = 16;
constexpr int kPadding = 4;
constexpr int kGap = 4;

} // namespace

IconButton::IconButton(const QString& text, QWidget* parent) : QAbstractButton(parent)
{
    setText(text);
    // Without tracking, move events arrive only while a mouse button is held, and mouseMoveEvent()
    // could not restore the hover state.
    setMouseTracking(true);
    setFocusPolicy(Qt::StrongFocus);
    setIconSize(QSize(kIconSize, kIconSize));
    m_activeBackground = palette().color(QPalette::Button);
}

void IconButton::setIcons(const QIcon& active, const QIcon& normal)
{
    m_active = active;
    m_normal = normal;
    // The size hint depends on whether there is an icon, so the layout must ask for it again.
    updateGeometry();
    update();
}

void IconButton::setActiveBackground(const QColor& colour)
{
    m_activeBackground = colour;
    update();
}

void IconButton::setIconAbove(bool above)
{
    m_iconAbove = above;
    updateGeometry();
    update();
}

void IconButton::setLatched(bool on)
{
    // Must come first: setChecked() has no effect on a button that is not checkable.
    setCheckable(true);
    setChecked(on);
    setDown(false);
    update();
}

QColor IconButton::background() const
{
    return showsActiveIcon() ? m_activeBackground : palette().color(QPalette::Button);
}

QSize IconButton::sizeHint() const
{
    const QFontMetrics metrics = fontMetrics();
    const bool hasIcon = !m_normal.isNull() || !m_active.isNull();
    const QSize icon = hasIcon ? iconSize() : QSize(0, 0);
    QSize label(0, 0);
    if (!text().isEmpty())
        label = metrics.size(Qt::TextShowMnemonic, text());
    int w = 0;
    int h = 0;
    if (m_iconAbove) {
        w = std::max(icon.width(), label.width());
        h = icon.height() + label.height() + (hasIcon && !label.isEmpty() ? kGap : 0);
    } else {
        w = icon.width() + label.width() + (hasIcon && !label.isEmpty() ? kGap : 0);
        h = std::max(icon.height(), label.height());
    }
    // With a 16 x 16 icon beside a 40 x 14 label, w is 16 + 40 + 4 = 60 and h is 16, which gives a
    // hint of 72 x 24.
    return QSize(w + 2 * kPadding + 4, h + 2 * kPadding);
}

void IconButton::setHover(bool on)
{
    if (on == m_hover)
        return;
    m_hover = on;
    update();
}

void IconButton::enterEvent(QEnterEvent* event)
{
    if (isEnabled())
        setHover(true);
    QAbstractButton::enterEvent(event);
}

void IconButton::leaveEvent(QEvent* event)
{
    setHover(false);
    QAbstractButton::leaveEvent(event);
}

// While the left button is held, a move can turn the hover off but not on again. The rectangle
// test is needed because a widget holding the mouse also gets moves from outside its area.
void IconButton::mouseMoveEvent(QMouseEvent* event)
{
    // A press that began elsewhere does not light the button up.
    if (!(event->buttons() & Qt::LeftButton) || m_hover)
        setHover(isEnabled() && rect().contains(event->position().toPoint()));
    QAbstractButton::mouseMoveEvent(event);
}

void IconButton::focusOutEvent(QFocusEvent* event)
{
    setHover(false);
    QAbstractButton::focusOutEvent(event);
}

// The pointer may still be over the button when it is disabled, so the highlight is dropped here
// and not left to a leave event.
void IconButton::changeEvent(QEvent* event)
{
    if (event->type() == QEvent::EnabledChange && !isEnabled())
        setHover(false);
    QAbstractButton::changeEvent(event);
}

void IconButton::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    const QRect area = rect();
    const bool pressed = drawnPressed();
    painter.fillRect(area, background());

    // One-pixel edge: raised while hovering, sunken while pressed.
    if (pressed || m_hover) {
        const QColor light = palette().color(QPalette::Light);
        const QColor dark = palette().color(QPalette::Dark);
        const QColor topLeft = pressed ? dark : light;
        const QColor bottomRight = pressed ? light : dark;
        painter.setPen(topLeft);
        painter.drawLine(area.topLeft(), area.topRight());
        painter.drawLine(area.topLeft(), area.bottomLeft());
        // Drawn second, so the two corners shared with the other edges take this colour.
        painter.setPen(bottomRight);
        painter.drawLine(area.bottomLeft(), area.bottomRight());
        painter.drawLine(area.topRight(), area.bottomRight());
    }

    // The contents move one pixel right and down while pressed, in step with the sunken edge.
    const QRect inner = area.adjusted(kPadding, kPadding, -kPadding, -kPadding)
                            .translated(pressed ? 1 : 0, pressed ? 1 : 0);
    // Falls back to the normal icon when no active one was set.
    const QIcon& icon = showsActiveIcon() && !m_active.isNull() ? m_active : m_normal;
    const QSize iconArea = icon.isNull() ? QSize(0, 0) : iconSize();
    const QSize label =
        text().isEmpty() ? QSize(0, 0) : fontMetrics().size(Qt::TextShowMnemonic, text());
    const int gap = !icon.isNull() && !text().isEmpty() ? kGap : 0;
    QRect iconRect;
    QRect textRect;
    if (m_iconAbove) {
        // Centres icon, gap and label as one block. In an inner height of 40 with a 16-pixel icon
        // and a 14-pixel label, the block is 34 high, so the icon starts 3 below the top and the
        // text 23 below.
        const int top =
            inner.top() + (inner.height() - iconArea.height() - gap - label.height()) / 2;
        iconRect = QRect(inner.left() + (inner.width() - iconArea.width()) / 2, top,
                         iconArea.width(), iconArea.height());
        // QRect::bottom() is the last row inside the rectangle, hence the + 1 to reach the row
        // after it; right() works the same way below.
        textRect = QRect(inner.left(), iconRect.bottom() + 1 + gap, inner.width(), label.height());
    } else {
        const int left =
            inner.left() + (inner.width() - iconArea.width() - gap - label.width()) / 2;
        iconRect = QRect(left, inner.top() + (inner.height() - iconArea.height()) / 2,
                         iconArea.width(), iconArea.height());
        textRect = QRect(iconRect.right() + 1 + gap, inner.top(), label.width(), inner.height());
    }
    if (!icon.isNull())
        icon.paint(&painter, iconRect, Qt::AlignCenter,
                   isEnabled() ? QIcon::Normal : QIcon::Disabled);
    if (!text().isEmpty()) {
        const QPalette::ColorGroup group = isEnabled() ? QPalette::Active : QPalette::Disabled;
        painter.setPen(palette().color(group, QPalette::ButtonText));
        painter.drawText(textRect, Qt::AlignCenter | Qt::TextShowMnemonic, text());
    }

    // The keyboard focus is shown even on these flat buttons.
    if (hasFocus()) {
        painter.setPen(QPen(palette().color(QPalette::ButtonText), 1, Qt::DotLine));
        painter.setBrush(Qt::NoBrush);
        // drawRect() with a one-pixel pen reaches one pixel beyond the rectangle's right and
        // bottom, so -4 there matches 3 at the left and top, leaving three pixels free on each
        // side.
        painter.drawRect(area.adjusted(3, 3, -4, -4));
    }
}

} // namespace kestrel::ui

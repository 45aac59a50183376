// SPDX-License-Identifier: GPL-2.0-or-later
// A flat push button drawn by the program: an active and a normal icon, a
// light grey background while the mouse is over it or it is pressed, a
// raised edge on hover and a sunken one while pressed, and a latched state
// that keeps it drawn pressed (the selected profile).
#pragma once

#include <QAbstractButton>
#include <QColor>
#include <QIcon>

namespace kestrel::ui {

// The active background of every button of the program.
inline const QColor kActiveButtonBackground(220, 220, 220);

class IconButton : public QAbstractButton {
    Q_OBJECT
public:
    explicit IconButton(const QString& text = QString(), QWidget* parent = nullptr);

    // When only one icon is wanted, pass it twice.
    void setIcons(const QIcon& active, const QIcon& normal);
    void setActiveBackground(const QColor& colour);
    // Icon above the text instead of left of it.
    void setIconAbove(bool above);
    // A latched button is drawn pressed until it is unlatched.
    void setLatched(bool on);
    bool latched() const { return isCheckable() && isChecked(); }

    // What the button looks like now (for tests).
    bool hovering() const { return m_hover; }
    bool drawnPressed() const { return isDown() || latched(); }
    bool showsActiveIcon() const { return m_hover || drawnPressed(); }
    QColor background() const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void setHover(bool on);

    QIcon m_active;
    QIcon m_normal;
    QColor m_activeBackground;
    bool m_iconAbove = false;
    bool m_hover = false;
};

} // namespace kestrel::ui

// SPDX-License-Identifier: GPL-2.0-or-later
// The black preview area showing the picture being encoded: whole, scaled
// into the area less a 5-pixel margin, at the shape it is meant to be shown
// at.
#pragma once

#include "pipeline/preview_image.h"

#include <QFrame>
#include <QImage>

namespace kestrel::ui {

class PreviewArea : public QFrame {
    Q_OBJECT
public:
    explicit PreviewArea(QWidget* parent = nullptr);

    void showFrame(const PreviewImage& image);
    void clearFrame();
    bool hasFrame() const { return !m_frame.isNull(); }
    // Where the picture is drawn; empty without one.
    QRect pictureRect() const;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QImage m_frame;
    double m_displayAspect = 0.0;
};

} // namespace kestrel::ui

// SPDX-License-Identifier: GPL-2.0-or-later
// The black preview area showing the frame being encoded, placed by the
// core's placement rules (drawn unscaled, a large frame cut).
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

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QImage m_frame;
};

} // namespace kestrel::ui

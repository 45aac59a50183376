// SPDX-License-Identifier: GPL-2.0-or-later
#include "ui/preview_area.h"

#include "ui/picture_fit.h"

#include <QPainter>

namespace kestrel::ui {

PreviewArea::PreviewArea(QWidget* parent) : QFrame(parent)
{
    setFrameStyle(QFrame::Box | QFrame::Plain);
    setAutoFillBackground(true);
    QPalette black = palette();
    black.setColor(QPalette::Window, Qt::black);
    // The plain box frame is drawn in this colour, so it blends into the background.
    black.setColor(QPalette::WindowText, Qt::black);
    setPalette(black);
    setMinimumSize(250, 155);
}

void PreviewArea::showFrame(const PreviewImage& image)
{
    if (image.width <= 0 || image.height <= 0)
        return;
    QImage frame(image.width, image.height, QImage::Format_RGB32);
    for (int y = 0; y < image.height; ++y)
        std::copy_n(image.pixels.data() + std::size_t(y) * std::size_t(image.width), image.width,
                    reinterpret_cast<std::uint32_t*>(frame.scanLine(y)));
    m_frame = std::move(frame);
    m_displayAspect = image.displayAspect;
    update();
}

void PreviewArea::clearFrame()
{
    m_frame = QImage();
    update();
}

void PreviewArea::paintEvent(QPaintEvent* event)
{
    QFrame::paintEvent(event);
    const QRect target = pictureRect();
    if (target.isEmpty())
        return;
    QPainter painter(this);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.drawImage(target, m_frame);
}

QRect PreviewArea::pictureRect() const
{
    if (m_frame.isNull())
        return {};
    constexpr int kMargin = 5;
    return fittedRect(rect().adjusted(kMargin, kMargin, -kMargin, -kMargin), m_frame.size(),
                      m_displayAspect);
}

} // namespace kestrel::ui

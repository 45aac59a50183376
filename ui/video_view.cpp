// SPDX-License-Identifier: GPL-2.0-or-later
#include "ui/video_view.h"

#include "ui/picture_fit.h"

#include <QPainter>
#include <QVideoFrame>
#include <QVideoSink>

namespace kestrel::ui {

VideoView::VideoView(QWidget* parent) : QWidget(parent)
{
    setAttribute(Qt::WA_OpaquePaintEvent);
}

QVideoSink* VideoView::sink()
{
    if (!m_sink) {
        m_sink = new QVideoSink(this);
        // The sink may be fed from the player's thread; frames arrive
        // queued.
        connect(m_sink, &QVideoSink::videoFrameChanged, this, &VideoView::takeFrame,
                Qt::QueuedConnection);
    }
    return m_sink;
}

void VideoView::clear()
{
    m_frame = QImage();
    update();
}

void VideoView::setDisplayAspect(double aspect)
{
    m_displayAspect = aspect;
    update();
}

QRect VideoView::pictureRect() const
{
    return m_frame.isNull() ? QRect() : fittedRect(rect(), m_frame.size(), m_displayAspect);
}

void VideoView::takeFrame(const QVideoFrame& frame)
{
    // An invalid frame is ignored, so the last picture stays until clear().
    if (!frame.isValid())
        return;
    m_frame = frame.toImage();
    update();
}

void VideoView::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.fillRect(rect(), Qt::black);
    const QRect target = pictureRect();
    if (target.isEmpty())
        return;
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.drawImage(target, m_frame);
}

} // namespace kestrel::ui

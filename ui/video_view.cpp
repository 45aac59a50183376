// SPDX-License-Identifier: GPL-2.0-or-later
#include "ui/video_view.h"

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

void VideoView::takeFrame(const QVideoFrame& frame)
{
    if (!frame.isValid())
        return;
    m_frame = frame.toImage();
    update();
}

void VideoView::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.fillRect(rect(), Qt::black);
    if (m_frame.isNull())
        return;
    const QSize shown = m_frame.size().scaled(size(), Qt::KeepAspectRatio);
    const QRect target(QPoint((width() - shown.width()) / 2, (height() - shown.height()) / 2),
                       shown);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.drawImage(target, m_frame);
}

} // namespace kestrel::ui

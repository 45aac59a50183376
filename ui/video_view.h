// SPDX-License-Identifier: GPL-2.0-or-later
// Where the preview's film is shown: the frames a QVideoSink receives,
// scaled to the area with their shape kept, on black. Painted as an
// ordinary widget, so it needs no graphics driver and shows in grabs.
#pragma once

#include <QImage>
#include <QWidget>

class QVideoFrame;
class QVideoSink;

namespace kestrel::ui {

class VideoView : public QWidget {
    Q_OBJECT
public:
    explicit VideoView(QWidget* parent = nullptr);

    // Made on first use: a sink loads the media framework.
    QVideoSink* sink();
    bool hasFrame() const { return !m_frame.isNull(); }
    void clear();

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void takeFrame(const QVideoFrame& frame);

    QVideoSink* m_sink = nullptr;
    QImage m_frame;
};

} // namespace kestrel::ui

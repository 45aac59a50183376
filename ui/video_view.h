// SPDX-License-Identifier: GPL-2.0-or-later
// Where the preview's film is shown: the frames a QVideoSink receives,
// scaled to the area at the film's display aspect, on black. Painted as an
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
    // Width over height the film is meant to be shown at; 0: square pixels.
    void setDisplayAspect(double aspect);
    double displayAspect() const { return m_displayAspect; }
    // Where the picture is drawn; empty without one.
    QRect pictureRect() const;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void takeFrame(const QVideoFrame& frame);

    QVideoSink* m_sink = nullptr;
    QImage m_frame;
    double m_displayAspect = 0.0;
};

} // namespace kestrel::ui

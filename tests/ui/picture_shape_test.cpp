// SPDX-License-Identifier: GPL-2.0-or-later
// The shape pictures are shown at: the rectangle a picture fills in an
// area, the display aspect read from an MPEG-1 sequence header, and the
// preview area drawing the picture being encoded whole at that shape.
#include "ui/mpeg_aspect.h"
#include "ui/picture_fit.h"
#include "ui/preview_area.h"

#include <QtTest>
#include <cmath>
#include <vector>

using kestrel::PreviewImage;
using kestrel::ui::fittedRect;
using kestrel::ui::mpegDisplayAspect;
using kestrel::ui::PreviewArea;

namespace {

// A sequence header after `lead` bytes of other data.
std::vector<std::uint8_t> sequenceHeader(int width, int height, int aspectCode, int lead = 5)
{
    std::vector<std::uint8_t> bytes(std::size_t(lead), 0xAB);
    const std::uint8_t header[] = {0x00,
                                   0x00,
                                   0x01,
                                   0xB3,
                                   std::uint8_t(width >> 4),
                                   std::uint8_t((width & 15) << 4 | height >> 8),
                                   std::uint8_t(height & 0xFF),
                                   std::uint8_t(aspectCode << 4 | 4)};
    bytes.insert(bytes.end(), std::begin(header), std::end(header));
    return bytes;
}

} // namespace

class PictureShapeTest : public QObject {
    Q_OBJECT
private slots:
    void fittedRect_data();
    void fittedRect();
    void sequenceHeaderAspect_data();
    void sequenceHeaderAspect();
    void previewAreaShowsThePictureWhole_data();
    void previewAreaShowsThePictureWhole();
};

void PictureShapeTest::fittedRect_data()
{
    QTest::addColumn<QRect>("area");
    QTest::addColumn<QSize>("picture");
    QTest::addColumn<double>("aspect");
    QTest::addColumn<QRect>("expected");
    QTest::newRow("square pixels, wider area")
        << QRect(0, 0, 400, 200) << QSize(320, 240) << 0.0 << QRect(66, 0, 267, 200);
    QTest::newRow("square pixels, taller area")
        << QRect(5, 5, 200, 400) << QSize(320, 240) << 0.0 << QRect(5, 130, 200, 150);
    QTest::newRow("Video CD picture shown at 4:3")
        << QRect(0, 0, 400, 400) << QSize(352, 240) << 4.0 / 3.0 << QRect(0, 50, 400, 300);
    QTest::newRow("anamorphic 16:9")
        << QRect(0, 0, 320, 240) << QSize(720, 576) << 16.0 / 9.0 << QRect(0, 30, 320, 180);
    QTest::newRow("small picture enlarged")
        << QRect(0, 0, 300, 300) << QSize(30, 30) << 0.0 << QRect(0, 0, 300, 300);
    QTest::newRow("a damaged aspect is square pixels")
        << QRect(0, 0, 400, 200) << QSize(320, 240) << std::nan("") << QRect(66, 0, 267, 200);
    QTest::newRow("no area") << QRect(0, 0, 0, 50) << QSize(320, 240) << 0.0 << QRect();
    QTest::newRow("no picture") << QRect(0, 0, 50, 50) << QSize(0, 240) << 0.0 << QRect();
}

void PictureShapeTest::fittedRect()
{
    QFETCH(QRect, area);
    QFETCH(QSize, picture);
    QFETCH(double, aspect);
    QFETCH(QRect, expected);
    QCOMPARE(kestrel::ui::fittedRect(area, picture, aspect), expected);
}

void PictureShapeTest::sequenceHeaderAspect_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<double>("aspect"); // 0: none
    auto row = [](const std::vector<std::uint8_t>& v) {
        return QByteArray(reinterpret_cast<const char*>(v.data()), qsizetype(v.size()));
    };
    // Video CD: 525-line and 625-line pixels make both pictures 4:3.
    QTest::newRow("NTSC Video CD") << row(sequenceHeader(352, 240, 12)) << 1.3394;
    QTest::newRow("PAL Video CD") << row(sequenceHeader(352, 288, 8)) << 1.3347;
    QTest::newRow("square pixels") << row(sequenceHeader(320, 240, 1, 2000)) << 4.0 / 3.0;
    QTest::newRow("16:9 on 625 lines") << row(sequenceHeader(720, 576, 3)) << 1.7778;
    QTest::newRow("forbidden code 0") << row(sequenceHeader(352, 240, 0)) << 0.0;
    QTest::newRow("forbidden code 15") << row(sequenceHeader(352, 240, 15)) << 0.0;
    QTest::newRow("no size") << row(sequenceHeader(0, 240, 1)) << 0.0;
    QTest::newRow("no header") << QByteArray(4000, '\0') << 0.0;
    QByteArray cut = row(sequenceHeader(352, 240, 12));
    cut.chop(1);
    QTest::newRow("header cut short") << cut << 0.0;
}

void PictureShapeTest::sequenceHeaderAspect()
{
    QFETCH(QByteArray, bytes);
    QFETCH(double, aspect);
    const double got = mpegDisplayAspect(reinterpret_cast<const std::uint8_t*>(bytes.constData()),
                                         std::size_t(bytes.size()));
    QVERIFY2(std::abs(got - aspect) < 0.001, qPrintable(QString::number(got)));
}

void PictureShapeTest::previewAreaShowsThePictureWhole_data()
{
    QTest::addColumn<QSize>("picture");
    QTest::addColumn<double>("aspect");
    QTest::newRow("720x576 shown 16:9") << QSize(720, 576) << 16.0 / 9.0;
    QTest::newRow("352x240 shown 4:3") << QSize(352, 240) << 4.0 / 3.0;
    QTest::newRow("1280x720, square pixels") << QSize(1280, 720) << 0.0;
    QTest::newRow("176x144, square pixels") << QSize(176, 144) << 0.0;
}

void PictureShapeTest::previewAreaShowsThePictureWhole()
{
    // A picture larger than the area was cut to its lower-left part, and
    // one smaller stayed small: now the whole picture fills the area (less
    // its margin) at its shape. Its four corners are marked to prove it is
    // all there.
    QFETCH(QSize, picture);
    QFETCH(double, aspect);
    PreviewImage image;
    image.width = picture.width();
    image.height = picture.height();
    image.displayAspect = aspect;
    image.pixels.assign(std::size_t(image.width) * std::size_t(image.height), 0xFF808080u);
    const int w = image.width;
    const int h = image.height;
    for (int y = 0; y < h / 8; ++y) {
        for (int x = 0; x < w / 8; ++x) {
            image.pixels[std::size_t(y) * std::size_t(w) + std::size_t(x)] = 0xFFFF0000u;
            image.pixels[std::size_t(y) * std::size_t(w) + std::size_t(w - 1 - x)] = 0xFF00FF00u;
            image.pixels[std::size_t(h - 1 - y) * std::size_t(w) + std::size_t(x)] = 0xFF0000FFu;
            image.pixels[std::size_t(h - 1 - y) * std::size_t(w) + std::size_t(w - 1 - x)] =
                0xFFFFFF00u;
        }
    }
    PreviewArea area;
    area.resize(400, 300);
    area.showFrame(image);
    const QRect shown = area.pictureRect();
    const double shape = aspect > 0 ? aspect : double(w) / h;
    QVERIFY2(std::abs(double(shown.width()) / shown.height() - shape) < 0.02,
             qPrintable(QStringLiteral("%1x%2").arg(shown.width()).arg(shown.height())));
    QVERIFY(QRect(5, 5, 390, 290).contains(shown));
    QVERIFY(shown.width() == 390 || shown.height() == 290);

    const QImage drawn = area.grab().toImage();
    const int dx = std::max(2, shown.width() / 32);
    const int dy = std::max(2, shown.height() / 32);
    QCOMPARE(QColor(drawn.pixel(shown.left() + dx, shown.top() + dy)), QColor(Qt::red));
    QCOMPARE(QColor(drawn.pixel(shown.right() - dx, shown.top() + dy)), QColor(Qt::green));
    QCOMPARE(QColor(drawn.pixel(shown.left() + dx, shown.bottom() - dy)), QColor(Qt::blue));
    QCOMPARE(QColor(drawn.pixel(shown.right() - dx, shown.bottom() - dy)), QColor(Qt::yellow));
}

QTEST_MAIN(PictureShapeTest)
#include "picture_shape_test.moc"

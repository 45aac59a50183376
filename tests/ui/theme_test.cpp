// SPDX-License-Identifier: GPL-2.0-or-later
// The window under a light and a dark palette: the list's tile, the icons
// and the log keep their text and glyphs readable, also when the palette
// changes while the window is open.
#include "ui/dark_palette.h"
#include "window_script.h"

#include <QImage>
#include <QtTest>

using namespace window_test;
using kestrel::ui::darkPalette;

namespace {

QPalette lightPalette()
{
    QPalette light;
    light.setColor(QPalette::Window, QColor(239, 239, 239));
    light.setColor(QPalette::WindowText, Qt::black);
    light.setColor(QPalette::Base, Qt::white);
    light.setColor(QPalette::Text, Qt::black);
    light.setColor(QPalette::Button, QColor(239, 239, 239));
    light.setColor(QPalette::ButtonText, Qt::black);
    return light;
}

// The lightest and darkest lightness over an image's opaque pixels.
std::pair<int, int> lightnessRange(const QImage& image)
{
    int low = 255;
    int high = 0;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            const QColor c = image.pixelColor(x, y);
            if (c.alpha() < 200)
                continue;
            low = std::min(low, c.lightness());
            high = std::max(high, c.lightness());
        }
    }
    return {low, high};
}

void checkReadable(MainWindow& window)
{
    const QPalette colours = window.palette();
    const int text = colours.color(QPalette::Text).lightness();
    // Every pixel of the tile stays far from the text colour.
    const auto [tileLow, tileHigh] = lightnessRange(window.jobView()->background().toImage());
    QVERIFY2(
        std::min(std::abs(tileLow - text), std::abs(tileHigh - text)) > 110,
        qPrintable(QStringLiteral("tile %1..%2, text %3").arg(tileLow).arg(tileHigh).arg(text)));
    // The icons' strokes stand out from the buttons.
    const int button = colours.color(QPalette::Button).lightness();
    for (bool active : {false, true}) {
        const QImage glyph = ui::buttonIcon(ui::Glyph::Add, active, colours).pixmap(32).toImage();
        const auto [low, high] = lightnessRange(glyph);
        const int far = std::max(std::abs(low - button), std::abs(high - button));
        QVERIFY2(
            far > 80,
            qPrintable(QStringLiteral("icon %1..%2, button %3").arg(low).arg(high).arg(button)));
    }
    const QPalette log = window.logView()->palette();
    QVERIFY(std::abs(log.color(QPalette::Base).lightness() -
                     log.color(QPalette::Text).lightness()) > 110);
}

} // namespace

class ThemeTest : public QObject {
    Q_OBJECT
private slots:
    void readableUnderEitherPalette_data();
    void readableUnderEitherPalette();
    void followsAPaletteChange();
};

void ThemeTest::readableUnderEitherPalette_data()
{
    QTest::addColumn<bool>("dark");
    QTest::newRow("light") << false;
    QTest::newRow("dark") << true;
}

void ThemeTest::readableUnderEitherPalette()
{
    QFETCH(bool, dark);
    QApplication::setPalette(dark ? darkPalette() : lightPalette());
    Folder folder;
    Script script;
    MainWindow window(folder.list, script.services());
    window.show();
    checkReadable(window);
    QCOMPARE(ui::isDarkPalette(window.palette()), dark);
}

void ThemeTest::followsAPaletteChange()
{
    QApplication::setPalette(lightPalette());
    Folder folder;
    Script script;
    MainWindow window(folder.list, script.services());
    window.show();
    const QImage before = window.jobView()->background().toImage();
    QApplication::setPalette(darkPalette());
    QTRY_VERIFY(ui::isDarkPalette(window.palette()));
    QVERIFY(window.jobView()->background().toImage() != before);
    checkReadable(window);
}

int main(int argc, char** argv)
{
    testing::TempDir config;
    qputenv("XDG_CONFIG_HOME", QByteArray::fromStdString(config.file("")));
    QApplication app(argc, argv);
    ThemeTest test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "theme_test.moc"

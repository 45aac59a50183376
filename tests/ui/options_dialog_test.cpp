// SPDX-License-Identifier: GPL-2.0-or-later
// The Options dialog's controls against the core's rules: what each
// profile click latches and enables, the Mono/Stereo buttons' Default step,
// collapsing and expanding, and OK's checks.
#include "jobs/current_job.h"
#include "jobs/job_editing.h"
#include "support/recording_owner.h"
#include "ui/options_dialog.h"

#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollArea>
#include <QStyleOptionGroupBox>
#include <QtTest>
#include <memory>

using namespace kestrel;
using kestrel::ui::OptionsDialog;

namespace {

struct OpenDialog {
    testing::RecordingOwner prompter;
    PendingJob pending;
    std::unique_ptr<OptionsDialog> dialog;

    explicit OpenDialog(const char* fixture)
    {
        const EditResult begun = beginAdd(testing::fixturePath(fixture), prompter, &pending);
        QVERIFY(begun.done());
        dialog = std::make_unique<OptionsDialog>(
            OptionsModel::open(pending.exchange, pending.facts, prompter), pending.exchange,
            prompter, [](QWidget*) { return QString(); });
    }
    std::vector<bool> enabledRates() const
    {
        std::vector<bool> out;
        for (int b = 0; b < 6; ++b)
            out.push_back(dialog->audioRateButton(b)->isEnabled());
        return out;
    }
    int checkedRate() const
    {
        for (int b = 0; b < 6; ++b)
            if (dialog->audioRateButton(b)->isChecked())
                return b;
        return -1;
    }
};

// Mono allows buttons 0 to 3 and Stereo 2 to 5. Buttons 2 and 3 are legal in both, so a selection
// there is not forced to move when the channel choice changes.
const std::vector<bool> kMonoRule = {true, true, true, true, false, false};
const std::vector<bool> kStereoRule = {false, false, true, true, true, true};

} // namespace

class OptionsDialogTest : public QObject {
    Q_OBJECT
private slots:
    void opensCollapsedAndExpands();
    void profileClicks_data();
    void profileClicks();
    void monoAfterStereoRateAppliesDefault();
    void okRefusesACropBeyondTheSource();
    void videoOnlyDisablesTheAudioButtons();
    void tuningChoiceRoundTrips();
    void fitAndDeinterlaceChoicesRoundTrip();
    void expandedStaysInsideTheScreen_data();
    void expandedStaysInsideTheScreen();
    void everyBoxTitleFits_data();
    void everyBoxTitleFits();
};

void OptionsDialogTest::opensCollapsedAndExpands()
{
    OpenDialog open("rgb24_s16_stereo_44k.avi");
    OptionsDialog& dialog = *open.dialog;
    // A child widget's isVisible() stays false until its window is shown, so without this call the
    // expanded check below could not succeed.
    dialog.show();
    QCOMPARE(dialog.advancedButton()->text(), QStringLiteral("Advanced >>"));
    QVERIFY(!dialog.advancedPart()->isVisible());
    QVERIFY(dialog.profileButton(kProfileAuto)->isChecked());
    // A stereo source gets Default's "112" and Stereo.
    QCOMPARE(open.checkedRate(), 3);
    QVERIFY(dialog.stereoButton()->isChecked());

    QTest::mouseClick(dialog.advancedButton(), Qt::LeftButton);
    QCOMPARE(dialog.advancedButton()->text(), QStringLiteral("Advanced <<"));
    QVERIFY(dialog.advancedPart()->isVisible());
    // Expanding does not unlock the video rate: the Auto profile is still checked and the field
    // stays disabled.
    QVERIFY(!dialog.videoRateField()->isEnabled());
    QCOMPARE(dialog.frameRateList()->count(), 5);
    QCOMPARE(dialog.frameRateList()->itemText(3), QStringLiteral("29.970          NTSC(VCD)"));
    QTest::mouseClick(dialog.advancedButton(), Qt::LeftButton);
    QVERIFY(!dialog.advancedPart()->isVisible());
}

void OptionsDialogTest::profileClicks_data()
{
    QTest::addColumn<QString>("fixture");
    QTest::addColumn<int>("profile");
    QTest::addColumn<int>("rate");
    QTest::addColumn<bool>("stereo");
    QTest::addColumn<int>("frameRate"); // -1: the source's position
    QTest::addColumn<QString>("kbps");

    const QString stereo = QStringLiteral("rgb24_s16_stereo_44k.avi");
    const QString mono = QStringLiteral("pal8_u8_mono_11k.avi");
    QTest::newRow("stereo Internet Low Band") << stereo << 1 << 3 << true << -1 << "96";
    QTest::newRow("stereo Half Screen") << stereo << 2 << 3 << true << -1 << "335";
    QTest::newRow("stereo Full Screen") << stereo << 3 << 3 << true << -1 << "480";
    QTest::newRow("stereo NTSC") << stereo << 4 << 3 << true << 4 << "1098";
    QTest::newRow("stereo PAL") << stereo << 5 << 3 << true << 2 << "1098";
    QTest::newRow("stereo Video CD") << stereo << 6 << 4 << true << 3 << "1150";
    QTest::newRow("mono Internet Low Band") << mono << 1 << 1 << false << -1 << "96";
    QTest::newRow("mono Full Screen") << mono << 3 << 1 << false << -1 << "480";
    QTest::newRow("mono NTSC") << mono << 4 << 3 << false << 4 << "1098";
    QTest::newRow("mono Video CD") << mono << 6 << 4 << true << 3 << "1150";
    QTest::newRow("mono Auto") << mono << 0 << 1 << false << -1 << "";
    // The Video CD by the source's TV system: 25 fps the PAL disc.
    QTest::newRow("25 fps Video CD")
        << QStringLiteral("odd_321x241_rgb24_25fps.avi") << 6 << 4 << true << 2 << "1150";
    QTest::newRow("29.97 fps Video CD")
        << QStringLiteral("ntsc_352x240_2997_s16_stereo_44k.avi") << 6 << 4 << true << 3 << "1150";
}

void OptionsDialogTest::profileClicks()
{
    QFETCH(QString, fixture);
    QFETCH(int, profile);
    QFETCH(int, rate);
    QFETCH(bool, stereo);
    QFETCH(int, frameRate);
    QFETCH(QString, kbps);

    OpenDialog open(fixture.toUtf8().constData());
    OptionsDialog& dialog = *open.dialog;
    dialog.show();
    // Taken before the profile click, which may move the list; rows with frameRate -1 expect this
    // position to be unchanged.
    const int sourcePosition = dialog.frameRateList()->currentIndex();
    QTest::mouseClick(dialog.advancedButton(), Qt::LeftButton);
    QTest::mouseClick(dialog.profileButton(profile), Qt::LeftButton);

    // Exactly one profile button may be checked, so the loop also proves that the previous choice
    // was released.
    for (int p = 0; p < kProfileCount; ++p)
        QCOMPARE(dialog.profileButton(p)->isChecked(), p == profile);
    QCOMPARE(open.checkedRate(), rate);
    QCOMPARE(dialog.stereoButton()->isChecked(), stereo);
    QCOMPARE(dialog.monoButton()->isChecked(), !stereo);
    QCOMPARE(open.enabledRates(), stereo ? kStereoRule : kMonoRule);
    QCOMPARE(dialog.frameRateList()->currentIndex(), frameRate < 0 ? sourcePosition : frameRate);
    if (!kbps.isEmpty())
        QCOMPARE(dialog.videoRateField()->text(), kbps);
    else // Auto: the rate computed from the source
        QVERIFY(dialog.videoRateField()->text().toInt() > 0);
}

void OptionsDialogTest::monoAfterStereoRateAppliesDefault()
{
    OpenDialog open("rgb24_s16_stereo_44k.avi");
    OptionsDialog& dialog = *open.dialog;
    dialog.show();
    QTest::mouseClick(dialog.advancedButton(), Qt::LeftButton);
    QCOMPARE(open.checkedRate(), 3);
    // Button 3 is also legal in Mono, so the move from 3 to 1 comes from the Default step and not
    // from the old rate being disabled.
    dialog.monoButton()->click();
    QCOMPARE(open.checkedRate(), 1); // "48"
    QVERIFY(dialog.monoButton()->isChecked());
    QCOMPARE(open.enabledRates(), kMonoRule);

    QTest::mouseClick(dialog.profileButton(kProfileNtsc), Qt::LeftButton);
    // Selecting Stereo first makes the Mono click below a real change of channels under NTSC.
    dialog.stereoButton()->click();
    QCOMPARE(open.checkedRate(), 3);
    dialog.monoButton()->click();
    QCOMPARE(open.checkedRate(), 3); // "112" stays for NTSC
    QVERIFY(dialog.monoButton()->isChecked());
}

void OptionsDialogTest::okRefusesACropBeyondTheSource()
{
    // 96 x 64: a crop that cuts takes widths up to 96 (a multiple of 16)
    // and heights up to 64.
    OpenDialog open("rgb24_s16_stereo_44k.avi");
    OptionsDialog& dialog = *open.dialog;
    dialog.show();
    QTest::mouseClick(dialog.advancedButton(), Qt::LeftButton);
    dialog.fitList()->setCurrentIndex(dialog.fitList()->findData(kFitCrop));
    dialog.cropBox()->click();
    QVERIFY(dialog.cropWidthField()->isEnabled());
    dialog.cropWidthField()->setText(QStringLiteral("97"));
    dialog.cropHeightField()->setText(QStringLiteral("64"));
    QTest::mouseClick(dialog.okButton(), Qt::LeftButton);
    QVERIFY(dialog.isVisible());
    QCOMPARE(dialog.result(), int(QDialog::Rejected));
    // (Radio buttons and check boxes take clicks on their indicator and
    // text only; click() is what a click there does.)
    QVERIFY(!open.prompter.boxes.empty());
    QCOMPARE(QString::fromStdString(open.prompter.boxes.back().text),
             QStringLiteral("Some error in crop width..."));

    dialog.cropWidthField()->setText(QStringLiteral("96"));
    QTest::mouseClick(dialog.okButton(), Qt::LeftButton);
    QCOMPARE(dialog.result(), int(QDialog::Accepted));
    QCOMPARE(dialog.exchange().settings.cropWidth, 96);
    QCOMPARE(dialog.exchange().settings.cropEnabled, 1);

    // With fit (a new job's) the fields are the output picture's size.
    OpenDialog scaled("rgb24_s16_stereo_44k.avi");
    OptionsDialog& fitted = *scaled.dialog;
    fitted.show();
    QTest::mouseClick(fitted.advancedButton(), Qt::LeftButton);
    QCOMPARE(fitted.fitList()->currentData().toInt(), kFitFit);
    fitted.cropBox()->click();
    fitted.cropWidthField()->setText(QStringLiteral("704"));
    fitted.cropHeightField()->setText(QStringLiteral("576"));
    QTest::mouseClick(fitted.okButton(), Qt::LeftButton);
    QCOMPARE(fitted.result(), int(QDialog::Accepted));
    QCOMPARE(fitted.exchange().settings.cropWidth, 704);
    QCOMPARE(fitChoiceOf(fitted.exchange().settings), kFitFit);
}

void OptionsDialogTest::videoOnlyDisablesTheAudioButtons()
{
    OpenDialog open("rgb24_s16_stereo_44k.avi");
    OptionsDialog& dialog = *open.dialog;
    dialog.show();
    QTest::mouseClick(dialog.advancedButton(), Qt::LeftButton);
    dialog.videoOnlyBox()->click();
    // The parentheses matter: they build six false values, whereas braces would build a
    // two-element list.
    QCOMPARE(open.enabledRates(), std::vector<bool>(6, false));
    QVERIFY(!dialog.monoButton()->isEnabled());
    // Clearing the box must bring back the stereo rule, with buttons 0 and 1 still disabled,
    // rather than enable all six.
    dialog.videoOnlyBox()->click();
    QCOMPARE(open.enabledRates(), kStereoRule);
    QTest::mouseClick(dialog.okButton(), Qt::LeftButton);
    QCOMPARE(dialog.exchange().settings.videoOnly, 0);
}

// The tuning list shows bit 0 of useParameterFile and OK writes it back; a
// new job opens with the quality tuning, classic one choice away.
void OptionsDialogTest::tuningChoiceRoundTrips()
{
    OpenDialog open("rgb24_s16_stereo_44k.avi");
    OptionsDialog& dialog = *open.dialog;
    QCOMPARE(dialog.tuningList()->currentIndex(), 1);
    dialog.show();
    QTest::mouseClick(dialog.advancedButton(), Qt::LeftButton);
    dialog.tuningList()->setCurrentIndex(0);
    QTest::mouseClick(dialog.okButton(), Qt::LeftButton);
    QCOMPARE(dialog.exchange().settings.useParameterFile & kQualityTuningBit, 0);

    open.pending.exchange.settings.useParameterFile = kQualityTuningBit;
    OptionsDialog reopened(
        OptionsModel::open(open.pending.exchange, open.pending.facts, open.prompter),
        open.pending.exchange, open.prompter, [](QWidget*) { return QString(); });
    QCOMPARE(reopened.tuningList()->currentIndex(), 1);
    reopened.show();
    reopened.tuningList()->setCurrentIndex(0);
    QTest::mouseClick(reopened.okButton(), Qt::LeftButton);
    QCOMPARE(reopened.exchange().settings.useParameterFile & kQualityTuningBit, 0);
}

// A new job opens with Fit and Auto; the two lists show bits 2-3 and 4-5 of
// useParameterFile, OK writes them back and leaves the other bits alone,
// and an edited job of a list written before (0 there) shows Crop and Off.
void OptionsDialogTest::fitAndDeinterlaceChoicesRoundTrip()
{
    OpenDialog open("rgb24_s16_stereo_44k.avi");
    OptionsDialog& dialog = *open.dialog;
    QCOMPARE(dialog.fitList()->currentData().toInt(), kFitFit);
    QCOMPARE(dialog.deinterlaceList()->currentData().toInt(), kDeinterlaceAuto);
    QVERIFY(dialog.cropBox()->toolTip().contains(QStringLiteral("output picture")));
    dialog.show();
    QTest::mouseClick(dialog.advancedButton(), Qt::LeftButton);
    dialog.fitList()->setCurrentIndex(dialog.fitList()->findData(kFitFill));
    dialog.deinterlaceList()->setCurrentIndex(dialog.deinterlaceList()->findData(kDeinterlaceOn));
    QTest::mouseClick(dialog.okButton(), Qt::LeftButton);
    const JobSettings& taken = dialog.exchange().settings;
    QCOMPARE(fitChoiceOf(taken), kFitFill);
    QCOMPARE(deinterlaceChoiceOf(taken), kDeinterlaceOn);
    QCOMPARE(taken.useParameterFile & kQualityTuningBit,
             open.pending.exchange.settings.useParameterFile & kQualityTuningBit);

    open.pending.exchange.settings.useParameterFile = kResampleFilterBit;
    open.pending.exchange.expanded = true;
    OptionsDialog reopened(
        OptionsModel::open(open.pending.exchange, open.pending.facts, open.prompter),
        open.pending.exchange, open.prompter, [](QWidget*) { return QString(); });
    QCOMPARE(reopened.fitList()->currentData().toInt(), kFitCrop);
    QCOMPARE(reopened.deinterlaceList()->currentData().toInt(), kDeinterlaceOff);
    reopened.show();
    reopened.fitList()->setCurrentIndex(reopened.fitList()->findData(kFitFit));
    QTest::mouseClick(reopened.okButton(), Qt::LeftButton);
    QCOMPARE(reopened.exchange().settings.useParameterFile,
             kResampleFilterBit | (kFitFit << kFitChoiceShift));
}

void OptionsDialogTest::expandedStaysInsideTheScreen_data()
{
    QTest::addColumn<QRect>("screen");
    QTest::addColumn<QPoint>("opensAt");
    QTest::newRow("1280x720, opened low") << QRect(0, 0, 1280, 720) << QPoint(600, 374);
    QTest::newRow("1280x720 with a panel") << QRect(0, 32, 1280, 688) << QPoint(0, 0);
    QTest::newRow("too short: scrolls") << QRect(0, 0, 1280, 360) << QPoint(900, 200);
}

void OptionsDialogTest::expandedStaysInsideTheScreen()
{
    QFETCH(QRect, screen);
    QFETCH(QPoint, opensAt);
    OpenDialog open("rgb24_s16_stereo_44k.avi");
    OptionsDialog& dialog = *open.dialog;
    dialog.move(opensAt);
    dialog.show();
    QTest::mouseClick(dialog.advancedButton(), Qt::LeftButton);
    QVERIFY(dialog.advancedPart()->isVisible());
    dialog.fitInto(screen);
    QApplication::processEvents(); // the layouts follow the new size
    const QRect frame = dialog.frameGeometry();
    QVERIFY2(screen.contains(frame), qPrintable(QStringLiteral("%1,%2 %3x%4")
                                                    .arg(frame.x())
                                                    .arg(frame.y())
                                                    .arg(frame.width())
                                                    .arg(frame.height())));
    // Every control can be reached: the last ones are in view, or scrolled
    // into it.
    QScrollArea* area = dialog.advancedArea();
    for (QWidget* control : {static_cast<QWidget*>(dialog.tuningList()),
                             static_cast<QWidget*>(dialog.profileButton(kProfileAuto))}) {
        area->ensureWidgetVisible(control);
        const QRect inView(control->mapTo(area->viewport(), QPoint(0, 0)), control->size());
        QVERIFY2(area->viewport()->rect().contains(inView),
                 qPrintable(QStringLiteral("viewport %1 control at %2 height %3 dialog %4")
                                .arg(area->viewport()->height())
                                .arg(inView.y())
                                .arg(inView.height())
                                .arg(dialog.height())));
        const QRect onScreen(control->mapTo(&dialog, QPoint(0, 0)) + dialog.pos(), control->size());
        QVERIFY(screen.contains(onScreen));
    }
    QVERIFY(dialog.okButton()->isVisible());
}

void OptionsDialogTest::everyBoxTitleFits_data()
{
    QTest::addColumn<double>("fontScale");
    // (Collapsed, the dialog shows no titled box.)
    QTest::newRow("expanded") << 1.0;
    QTest::newRow("a large font") << 1.6;
}

void OptionsDialogTest::everyBoxTitleFits()
{
    QFETCH(double, fontScale);
    const QFont before = QApplication::font();
    QFont font = before;
    font.setPointSizeF(before.pointSizeF() * fontScale);
    QApplication::setFont(font);
    const auto restore = qScopeGuard([&] { QApplication::setFont(before); });
    OpenDialog open("rgb24_s16_stereo_44k.avi");
    OptionsDialog& dialog = *open.dialog;
    dialog.show();
    QTest::mouseClick(dialog.advancedButton(), Qt::LeftButton);
    QApplication::processEvents();
    int boxes = 0;
    for (QGroupBox* box : dialog.findChildren<QGroupBox*>()) {
        if (!box->isVisible() || box->title().trimmed().isEmpty())
            continue;
        ++boxes;
        QStyleOptionGroupBox option;
        option.initFrom(box);
        option.text = box->title();
        option.subControls = QStyle::SC_GroupBoxLabel | QStyle::SC_GroupBoxFrame;
        const QRect label = box->style()->subControlRect(QStyle::CC_GroupBox, &option,
                                                         QStyle::SC_GroupBoxLabel, box);
        QVERIFY2(box->rect().contains(label),
                 qPrintable(QStringLiteral("%1: label %2 px in a box of %3 px")
                                .arg(box->title())
                                .arg(label.right() + 1)
                                .arg(box->width())));
    }
    QVERIFY(boxes > 0);
}

// Supplies main() with an application object, which widgets need. The moc include after it is
// required because a Q_OBJECT class declared in a .cpp file needs its generated code compiled in
// the same unit.
QTEST_MAIN(OptionsDialogTest)
#include "options_dialog_test.moc"

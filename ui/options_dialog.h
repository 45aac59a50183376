// SPDX-License-Identifier: GPL-2.0-or-later
// The Options dialog of one job: the file part always, the profiles, audio
// choices, frame-rate list and crop fields when expanded. Every click goes
// to the core's OptionsModel, and the controls show what it holds after it.
#pragma once

#include "jobs/job_options.h"

#include <QDialog>
#include <array>
#include <functional>

class QAbstractButton;
class QCheckBox;
class QComboBox;
class QLineEdit;
class QPushButton;
class QRadioButton;
class QScrollArea;
class QToolButton;
class QWidget;

namespace kestrel::ui {

class OptionsDialog : public QDialog {
    Q_OBJECT
public:
    using ChooseFile = std::function<QString(QWidget*)>;

    // The model as OptionsModel::open made it; the exchange it was opened
    // from (paths; filled by OK); the prompter for the model's boxes.
    OptionsDialog(const OptionsModel& model, const OptionsExchange& exchange, Prompter& prompter,
                  ChooseFile chooseOutput, QWidget* parent = nullptr);

    // After OK: the values for the job.
    const OptionsExchange& exchange() const { return m_exchange; }
    const OptionsModel& model() const { return m_model; }

    // The controls, for tests and the screenshots.
    QAbstractButton* profileButton(int profile) const
    {
        return m_profiles.at(std::size_t(profile));
    }
    QRadioButton* audioRateButton(int button) const { return m_rates.at(std::size_t(button)); }
    QRadioButton* monoButton() const { return m_mono; }
    QRadioButton* stereoButton() const { return m_stereo; }
    QPushButton* advancedButton() const { return m_advancedButton; }
    QPushButton* okButton() const { return m_okButton; }
    QWidget* advancedPart() const { return m_advanced; }
    QScrollArea* advancedArea() const { return m_advancedArea; }
    // Resizes and moves the dialog so that it lies inside `available` (a
    // screen's free area); the advanced part scrolls when the dialog is
    // taller than that. Done whenever the dialog is shown or changes size.
    void fitInto(const QRect& available);
    QLineEdit* videoRateField() const { return m_videoKbps; }
    QComboBox* frameRateList() const { return m_frameRate; }
    QCheckBox* videoOnlyBox() const { return m_videoOnly; }
    QCheckBox* cropBox() const { return m_crop; }
    QLineEdit* cropWidthField() const { return m_cropWidth; }
    QLineEdit* cropHeightField() const { return m_cropHeight; }
    QLineEdit* outputField() const { return m_output; }
    // Classic (item 0) or quality (item 1) video encoder tuning.
    QComboBox* tuningList() const { return m_tuning; }
    // Fit, crop or fill, and the deinterlacing; each item's data is the
    // value the job stores.
    QComboBox* fitList() const { return m_fit; }
    QComboBox* deinterlaceList() const { return m_deinterlace; }

public slots:
    void ok();

protected:
    void showEvent(QShowEvent* event) override;

private:
    void build();
    void readControls();
    void showValues();
    void toggleExpanded();
    void browse();

    OptionsModel m_model;
    OptionsExchange m_exchange;
    Prompter& m_prompter;
    ChooseFile m_chooseOutput;

    QLineEdit* m_input = nullptr;
    QLineEdit* m_output = nullptr;
    QToolButton* m_browse = nullptr;
    QPushButton* m_okButton = nullptr;
    QPushButton* m_cancelButton = nullptr;
    QPushButton* m_advancedButton = nullptr;
    QWidget* m_advanced = nullptr;
    QScrollArea* m_advancedArea = nullptr;
    QCheckBox* m_videoOnly = nullptr;
    QPushButton* m_default = nullptr;
    std::array<QAbstractButton*, kProfileCount> m_profiles{};
    QLineEdit* m_videoKbps = nullptr;
    QRadioButton* m_mono = nullptr;
    QRadioButton* m_stereo = nullptr;
    std::array<QRadioButton*, 6> m_rates{};
    QComboBox* m_frameRate = nullptr;
    QCheckBox* m_crop = nullptr;
    QLineEdit* m_cropWidth = nullptr;
    QLineEdit* m_cropHeight = nullptr;
    QComboBox* m_tuning = nullptr;
    QComboBox* m_fit = nullptr;
    QComboBox* m_deinterlace = nullptr;
};

} // namespace kestrel::ui

// SPDX-License-Identifier: GPL-2.0-or-later
// "Make Video CD...": the dialog that asks for the image's name, the disc's
// size, the Video CD version and the volume label, and shows whether the
// tracks fit before anything runs. The window converts what is not made
// yet and has vcdimager make the image off its thread (disc/disc_image.h).
#pragma once

#include "disc/disc_capacity.h"

#include <QDialog>
#include <cstdint>
#include <string>
#include <vector>

class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;

namespace kestrel::ui {

class VideoCdDialog : public QDialog {
    Q_OBJECT
public:
    // The tracks as messages name them, and their lengths in sectors.
    VideoCdDialog(std::vector<std::string> trackNames, std::vector<std::uint64_t> trackSectors,
                  QWidget* parent = nullptr);

    // The cue sheet's path (the .bin goes beside it).
    QString imagePath() const;
    void setImagePath(const QString& path);
    // 74 or 80.
    int discMinutes() const;
    void setDiscMinutes(int minutes);
    bool videoCd11() const;
    void setVideoCd11(bool on);
    QString label() const;
    void setLabel(const QString& label);

    DiscCapacity capacity() const;
    // "fits on 1 CD (…)" or "needs 2 CDs of …", as shown.
    QString verdict() const;
    // Why the tracks do not go on one disc (the command line's words);
    // empty when they fit.
    std::string refusal() const;

    // The OK button (for scripted use).
    void ok();

private:
    void chooseImage();
    void update();

    std::vector<std::string> m_names;
    std::vector<std::uint64_t> m_sectors;
    QLineEdit* m_image = nullptr;
    QComboBox* m_size = nullptr;
    QComboBox* m_format = nullptr;
    QLineEdit* m_label = nullptr;
    QLabel* m_verdict = nullptr;
    QPushButton* m_ok = nullptr;
};

} // namespace kestrel::ui

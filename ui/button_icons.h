// SPDX-License-Identifier: GPL-2.0-or-later
// The program's own pictures, drawn in code: the icons of the window's
// buttons (an active and a normal one each) and the tile behind the job list.
#pragma once

#include <QIcon>
#include <QPixmap>

namespace kestrel::ui {

enum class Glyph {
    Add,
    Edit,
    Delete,
    Convert,
    Help,
    About,
    Close,
    Play,
    Pause,
    Stop,
    First,
    Previous,
    Next,
    Last,
};

// The active icon is coloured; the normal one is grey.
QIcon buttonIcon(Glyph glyph, bool active);

// A light tile repeated behind the rows of the job list.
QPixmap listBackgroundTile();

} // namespace kestrel::ui

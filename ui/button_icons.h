// SPDX-License-Identifier: GPL-2.0-or-later
// The program's own pictures, drawn in code: the icons of the window's
// buttons (an active and a normal one each) and the tile behind the job list.
#pragma once

#include <QColor>
#include <QIcon>
#include <QPalette>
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

// The palette is dark: light text on dark ground.
bool isDarkPalette(const QPalette& palette);

// The active icon is coloured; the normal one is in the palette's button
// text colour, softened. Drawn for `palette` (the application's by default).
QIcon buttonIcon(Glyph glyph, bool active);
QIcon buttonIcon(Glyph glyph, bool active, const QPalette& palette);

// A tile repeated behind the rows of the job list, in the palette's base
// colour with faint strokes that leave the text readable.
QPixmap listBackgroundTile();
QPixmap listBackgroundTile(const QPalette& palette);

// The ground of a button under the mouse, and of the log.
QColor activeButtonBackground(const QPalette& palette);
QColor logBackground(const QPalette& palette);

} // namespace kestrel::ui

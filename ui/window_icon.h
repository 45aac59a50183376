// SPDX-License-Identifier: GPL-2.0-or-later
// The window's icon: the program's SVG drawing, sharp at every size where
// Qt's SVG image plug-in is installed, else a small bitmap drawn the same
// way by hand.
#pragma once

#include <QIcon>
#include <QString>

namespace kestrel::ui {

// The drawing built into the program.
inline constexpr const char* kWindowIconSvg = ":/kestrel/kestrel.svg";

// The icon from the SVG file at `svgPath`, or the drawn bitmap when it
// cannot be read (no SVG plug-in, no such file).
QIcon windowIcon(const QString& svgPath = QString::fromLatin1(kWindowIconSvg));

} // namespace kestrel::ui

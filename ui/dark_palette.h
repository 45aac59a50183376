// SPDX-License-Identifier: GPL-2.0-or-later
// The dark palette of `kestrel-gui --dark` (the screenshots use it, and the
// theme tests check the window against it).
#pragma once

#include <QPalette>

namespace kestrel::ui {

QPalette darkPalette();

} // namespace kestrel::ui

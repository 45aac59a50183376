// SPDX-License-Identifier: GPL-2.0-or-later
// Where the program's HTML help is: installed beside the program
// (<prefix>/share/kestrel/help) or, in a build tree, in the sources.
#pragma once

#include <QString>

namespace kestrel::ui {

// The help's first page, or an empty text when none is found.
QString helpIndexPath();

} // namespace kestrel::ui

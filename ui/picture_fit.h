// SPDX-License-Identifier: GPL-2.0-or-later
// Where a picture goes in an area when it is shown whole: as large as the
// area allows, centred, at the shape it is meant to be shown at.
#pragma once

#include <QRect>
#include <QSize>

namespace kestrel::ui {

// `displayAspect` is width over height as shown; 0 (or less) takes the
// picture's own pixels as square. An empty result for an empty area or
// picture.
QRect fittedRect(const QRect& area, const QSize& picture, double displayAspect);

} // namespace kestrel::ui

// SPDX-License-Identifier: GPL-2.0-or-later
#include "ui/picture_fit.h"

#include <algorithm>
#include <cmath>

namespace kestrel::ui {

QRect fittedRect(const QRect& area, const QSize& picture, double displayAspect)
{
    if (area.isEmpty() || picture.isEmpty())
        return {};
    const double aspect = displayAspect > 0 && std::isfinite(displayAspect)
                              ? displayAspect
                              : double(picture.width()) / double(picture.height());
    double width = area.width();
    double height = width / aspect;
    if (height > area.height()) {
        height = area.height();
        width = height * aspect;
    }
    const int w = std::max(1, int(std::lround(width)));
    const int h = std::max(1, int(std::lround(height)));
    return {area.x() + (area.width() - w) / 2, area.y() + (area.height() - h) / 2, w, h};
}

} // namespace kestrel::ui

// SPDX-License-Identifier: GPL-2.0-or-later
// "Make Video CD...": an image of the list's converted Video CD jobs, in
// list order, made by vcdimager (disc/disc_image.h).
#pragma once

class QWidget;

namespace kestrel {

class JobList;

namespace ui {

// Asks where the image goes, checks that the jobs fit on a 74-minute disc
// and makes it; every outcome is shown in a message box.
void makeVideoCdImage(QWidget* parent, const JobList& list);

} // namespace ui
} // namespace kestrel

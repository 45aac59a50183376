// SPDX-License-Identifier: GPL-2.0-or-later
// Fields woven into progressive frames, for the frame readers: libavfilter's
// bwdif over the decoded pictures in display order, one frame out for each
// frame in (the field order the frames say, top field first when they say
// none). Included by this folder's sources only.
#pragma once

#include "avi/libav_support.h"

#include <memory>

namespace kestrel::libav {

class Deinterlacer {
public:
    Deinterlacer();
    ~Deinterlacer();
    Deinterlacer(const Deinterlacer&) = delete;
    Deinterlacer& operator=(const Deinterlacer&) = delete;

    // Takes the frame (moved from `f`); false when the filter cannot take
    // it (a format bwdif does not handle): the caller keeps it as it is.
    bool push(AVFrame& f);
    // The end of the pictures: what the filter still holds comes out.
    void finish();
    // The next woven frame into `out`; false when none is ready.
    bool pull(AVFrame& out);
    // Forgets everything (after a seek).
    void reset();

private:
    struct Graph;
    std::unique_ptr<Graph> m_graph;
};

} // namespace kestrel::libav

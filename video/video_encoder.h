// SPDX-License-Identifier: GPL-2.0-or-later
// The video encoder: one object per program, reused for every job. Its state
// is grouped by lifetime: the kernel set (the program's), the job's const
// sequence description and its tuning with the rate control (made by
// SetupVideoParameters), the picture buffers (InitVideoBuffers), the
// picture being coded and the picture coder's predictors. Routines of the
// encoder are free functions working on it (see the headers next to this
// one).
#pragma once

#include "pipeline/conversion_context.h"
#include "pipeline/reporting.h"
#include "video/bit_writer.h"
#include "video/kernels/kernel_table.h"
#include "video/macroblock.h"
#include "video/picture_buffers.h"
#include "video/picture_parameters.h"
#include "video/picture_work.h"
#include "video/tuning.h"
#include "video/video_sequence.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace kestrel {

class VideoEncoder {
public:
    // Fills the kernel table for the given processor levels: by default the
    // detected ones narrowed by KESTREL_CPU (cpuFlags()); tests and
    // benchmarks pass a level (kCpuFlagsPlain for the plain set).
    explicit VideoEncoder(unsigned cpuFlags = kestrel::cpuFlags());
    // An encoder for another picture of `stage`'s job (the threaded stage
    // works one picture ahead): the same kernels, context and sequence, its
    // own picture state and buffers (none allocated yet).
    struct SameJob {};
    VideoEncoder(const VideoEncoder& stage, SameJob);
    virtual ~VideoEncoder();
    VideoEncoder(const VideoEncoder&) = delete;
    VideoEncoder& operator=(const VideoEncoder&) = delete;

    // ---- Kernel choice (fixed at construction) -----------------------------
    // The processor levels whose kernels are installed (kCpuFlagsPlain for
    // the plain set alone).
    unsigned kernelFlags() const { return m_kernelFlags; }
    const KernelTable& kernels() const { return m_kernels; }

    // ---- Job and reporting --------------------------------------------------
    // The settings, source and counters of the job (bound by
    // EncodeVideoStream, or by a test).
    ConversionContext& context() const { return *m_context; }
    void setContext(ConversionContext& context) { m_context = &context; }
    // Where the stage's log lines, boxes and progress go (bound to the job's
    // owner by EncodeVideoStream, or by a test).
    StageReporter& reporter() { return m_reporter; }

    // ---- The job's sequence (SetupVideoParameters, then const) --------------
    const VideoSequence& sequence() const { return *m_sequence; }
    const PictureGeometry& geometry() const { return m_sequence->geometry; }
    // Installs the description every routine of the job reads.
    void setSequence(VideoSequence sequence);

    // ---- Picture buffers (InitVideoBuffers) ------------------------------------
    PictureBuffers& pictures() { return m_pictures; }
    const PictureBuffers& pictures() const { return m_pictures; }

    // ---- The picture being worked out: decisions, blocks, vector fields -------
    PictureWork& work() { return m_work; }
    const PictureWork& work() const { return m_work; }

    // ---- The picture being coded (set by the sequence loop) ---------------------
    const PictureParameters& picture() const { return m_picture; }
    std::int32_t pictureType() const { return m_picture.picture_coding_type; }
    void setPicture(const PictureParameters& picture) { m_picture = picture; }

    // ---- Bit writer ---------------------------------------------------------------
    BitWriter& bitWriter() { return m_bitWriter; }
    const BitWriter& bitWriter() const { return m_bitWriter; }

    // ---- The job's tuning and its rate control (chosen by SetupVideoParameters) ----
    VideoTuning& tuning() { return *m_tuning; }
    const VideoTuning& tuning() const { return *m_tuning; }
    RateControl& rateControl();
    void setTuning(std::unique_ptr<VideoTuning> tuning);

    std::int32_t macroblockCount() const { return geometry().macroblockCount(); }
    RunCounters* counters() { return m_context ? &m_context->counters : nullptr; }

private:
    ConversionContext* m_context = nullptr;
    StageReporter m_reporter;
    BitWriter m_bitWriter;
    unsigned m_kernelFlags = kCpuFlagsPlain;
    KernelTable m_kernels;
    std::shared_ptr<const VideoSequence> m_sequence;
    std::unique_ptr<VideoTuning> m_tuning;
    PictureParameters m_picture;
    PictureBuffers m_pictures;
    PictureWork m_work;
};

} // namespace kestrel

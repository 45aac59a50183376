// SPDX-License-Identifier: GPL-2.0-or-later
// The video encoder's state: one object per program, reused for every job.
// Routines of the encoder are free functions working on it (see the headers
// next to this one); the picture loop reads and writes these fields directly.
#pragma once

#include "pipeline/conversion_context.h"
#include "pipeline/reporting.h"
#include "video/bit_writer.h"
#include "video/kernels/kernel_table.h"
#include "video/macroblock.h"

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace kestrel {

// Search ranges and f_codes for one distance from the past reference:
// index 0 P pictures, 1 the first B picture after a reference, 2 the second.
struct MotionSearchRange {
    std::int32_t forwardHorFCode = 0;
    std::int32_t forwardVertFCode = 0;
    std::int32_t sxf = 0; // forward range, whole samples: -sxf..+sxf
    std::int32_t syf = 0;
    std::int32_t backwardHorFCode = 0;
    std::int32_t backwardVertFCode = 0;
    std::int32_t sxb = 0;
    std::int32_t syb = 0;
};

// Three planes of one picture: Y is codedWidth x codedHeight, Cb and Cr are
// chromaWidth x chromaHeight, rows top to bottom, stride = plane width.
// The planes live in VideoEncoder::pictureStorage; swapping two Pictures
// swaps the roles of their buffers.
struct Picture {
    std::uint8_t* plane[3] = {nullptr, nullptr, nullptr};
};

inline constexpr std::int32_t kPictureI = 1;
inline constexpr std::int32_t kPictureP = 2;
inline constexpr std::int32_t kPictureB = 3;

class VideoEncoder {
public:
    // Fills the kernel table for the given processor levels: by default the
    // detected ones narrowed by KESTREL_CPU (cpuFlags()); tests and
    // benchmarks pass a level (kCpuFlagsPlain for the plain set).
    explicit VideoEncoder(unsigned cpuFlags = kestrel::cpuFlags());
    virtual ~VideoEncoder();
    VideoEncoder(const VideoEncoder&) = delete;
    VideoEncoder& operator=(const VideoEncoder&) = delete;

    // ---- Kernel choice (fixed at construction) -----------------------------
    std::int32_t mmxPresent = 0; // 1 when a SIMD set is installed
    KernelTable kernels;

    // ---- Job and reporting --------------------------------------------------
    ConversionContext* context = nullptr; // settings, source, counters of the job
    StageReporter reporter;
    std::string streamFileName;

    // ---- Parameter set (once per job, SetupVideoParameters) ------------------
    std::int32_t horizontal_size = 0;
    std::int32_t vertical_size = 0;
    std::int32_t displayWidth = 0; // source size, never written to the stream
    std::int32_t displayHeight = 0;
    std::int32_t pel_aspect_ratio = 1;
    std::int32_t frame_rate_code = 0;
    double frame_rate = 0.0;          // frames per second
    double bit_rate = 0.0;            // bits per second
    std::int32_t vbv_buffer_size = 0; // units of 16384 bits
    std::int32_t constrained_parameters_flag = 1;
    std::int32_t framesToCode = 0;
    std::int32_t firstFrame = 0;
    std::int32_t timeCodeBase = 0;
    std::int32_t fieldPictures = 0;
    std::int32_t gopSize = 12;   // N
    std::int32_t ipDistance = 3; // M
    std::array<MotionSearchRange, 3> motionSearch{};
    std::string userDataText;
    std::array<std::uint8_t, 64> intraQuantMatrix{};    // raster order
    std::array<std::uint8_t, 64> nonIntraQuantMatrix{}; // raster order
    std::int32_t loadIntraQuantMatrix = 0;
    std::int32_t loadNonIntraQuantMatrix = 0;

    // Fixed MPEG-1 profile of every sequence.
    std::int32_t chroma_format = 1; // 4:2:0
    std::int32_t progressive_sequence = 1;
    std::int32_t progressive_frame = 1;
    std::int32_t top_field_first = 0;
    std::int32_t repeat_first_field = 0;
    std::int32_t intra_dc_precision = 0; // dcPrecision: DC divisor 8 >> it
    std::int32_t video_format = 0;
    std::int32_t color_primaries = 5;
    std::int32_t transfer_characteristics = 5;
    std::int32_t matrix_coefficients = 5;

    // ---- Sizes and buffers (InitVideoBuffers) --------------------------------
    std::int32_t mbWidth = 0;  // (horizontal_size + 15) / 16
    std::int32_t mbHeight = 0; // (vertical_size + 15) / 16
    std::int32_t codedWidth = 0;
    std::int32_t codedHeight = 0;
    std::int32_t chromaWidth = 0;
    std::int32_t chromaHeight = 0;
    std::int32_t blockCount = kBlocksPerMacroblock;

    // Reconstructed pictures, source pictures and the prediction picture.
    Picture newReference, oldReference, auxReference;
    Picture newSource, oldSource, auxSource;
    Picture prediction;
    // Where the next source picture is read while the current one is coded
    // (several threads); swapped with the picture it becomes.
    Picture readAheadSource;
    // The picture being coded (points at one of the above).
    Picture* currentReference = nullptr;
    Picture* currentSource = nullptr;
    // Full-resolution Cb and Cr work planes of the frame input,
    // codedWidth x codedHeight each.
    std::uint8_t* chromaWork[2] = {nullptr, nullptr};
    std::vector<std::uint8_t> pictureStorage; // backs every plane above

    std::vector<MacroblockInfo> macroblocks; // mbWidth * mbHeight, raster order
    std::vector<CoefficientBlock> blocks;    // blockCount per macroblock, block 6k first of k

    // clipTable[i + 384] = clamp(i, 0, 255) for i in -384..639.
    std::array<std::uint8_t, 1024> clipTable{};

    // ---- Per-picture fields (set by the sequence loop) ----------------------
    std::int32_t picture_coding_type = kPictureI; // 1 I, 2 P, 3 B
    std::int32_t temporal_reference = 0;
    std::int32_t forward_hor_f_code = 15; // 15 where unused
    std::int32_t forward_vert_f_code = 15;
    std::int32_t backward_hor_f_code = 15;
    std::int32_t backward_vert_f_code = 15;
    std::int32_t sxf = 0, syf = 0; // forward search range, whole samples
    std::int32_t sxb = 0, syb = 0; // backward search range
    std::int32_t pict_struct = 3;  // frame
    std::int32_t frame_pred_frame_dct = 1;
    std::int32_t q_scale_type = 0;
    std::int32_t intra_vlc_format = 0;
    std::int32_t alternate_scan = 0;

    // ---- Picture coder state --------------------------------------------------
    std::int32_t dcPredictor[3] = {0, 0, 0};
    std::int32_t pmv[2][2][2] = {};
    std::int32_t lastCodedMquant = 0;
    std::int32_t addressIncrement = 1;

    // ---- Frame input ------------------------------------------------------------
    std::int32_t previewPlacementPending = 0; // set at the sequence start

    // ---- Quality tuning (unused by the classic one) ---------------------------
    std::int32_t tuning = kTuningClassic;
    // Vectors of the picture being estimated and of the previous P or B
    // picture: four per macroblock (forward x, y, backward x, y), half samples.
    std::vector<std::int32_t> motionField;
    std::vector<std::int32_t> previousMotionField;
    double pictureQuantiser = 0.0; // quantiser_scale planned for the current picture
    double qualityComplexity[3] = {0.0, 0.0, 0.0}; // bits x quantiser_scale per I, P, B picture
    double lastQuantiser[3] = {0.0, 0.0, 0.0};     // average quantiser_scale per I, P, B picture
    std::int64_t pictureBitLimit = 0; // most bits the picture may take (buffer and clip budget)
    std::int32_t codedPictures = 0;   // pictures finished so far
    std::int32_t starved = 0;         // the rest of the picture must take as few bits as it can
    std::uint64_t stuffingBytes = 0;  // zero bytes written against a buffer overflow

    // ---- Bit writer ---------------------------------------------------------------
    BitWriter bitWriter;

    // ---- Rate control (tuning fields 0 = use defaults) -----------------------------
    std::int32_t reaction = 0;
    std::int32_t complexityI = 0, complexityP = 0, complexityB = 0;
    std::int32_t fullnessI = 0, fullnessP = 0, fullnessB = 0;
    double avgActivity = 0.0;
    std::int32_t remainingBits = 0; // R, bits left for the GOP
    std::int32_t targetBits = 0;    // T, bits for the current picture
    std::int32_t fullness = 0;      // d, virtual buffer at the picture start
    double activitySum = 0.0;
    std::int32_t prevMquant = 0;
    std::int32_t remainingP = 0, remainingB = 0;
    std::int64_t pictureStartBits = 0; // BitCount at picture start, then bits used
    std::int64_t quantSum = 0;
    std::int64_t endOfPictureBits = 0; // BitCount after the last picture, byte-rounded
    double nextIpDelay = 0.0;          // 90 kHz ticks
    double decodingTime = 0.0;         // 90 kHz ticks
    std::int32_t vbv_delay = 0;

    std::int32_t macroblockCount() const { return mbWidth * mbHeight; }
    CoefficientBlock* macroblockBlocks(std::int32_t k) { return &blocks[std::size_t(k) * 6]; }
    RunCounters* counters() { return context ? &context->counters : nullptr; }
};

} // namespace kestrel

// SPDX-License-Identifier: GPL-2.0-or-later
// Rate control (virtual buffer per picture type, target bits per picture,
// quantiser per macroblock from buffer fullness and spatial activity) and the
// decoder buffer (VBV) model that yields vbv_delay and the overflow and
// underflow counts.
#pragma once

#include <cstdint>

namespace kestrel {

class VideoEncoder;
struct Picture;

void RcInitSequence(VideoEncoder& encoder);
// At every I picture with the GOP's P and B picture counts.
void RcInitGop(VideoEncoder& encoder, std::int32_t np, std::int32_t nb);
// First thing of picture coding: target, fullness, macroblock activities.
void RcInitPicture(VideoEncoder& encoder, const Picture& source);
// mquant of the first macroblock (the slice header's quantiser).
std::int32_t RcStartMacroblock(VideoEncoder& encoder);
// mquant of macroblock k (raster index), even, 2..62.
std::int32_t RcMacroblockQuant(VideoEncoder& encoder, std::int32_t k);
void RcUpdatePicture(VideoEncoder& encoder);
void VbvEndOfPicture(VideoEncoder& encoder);
// Sets encoder.vbv_delay for the picture header about to be written.
void ComputeVbvDelay(VideoEncoder& encoder);
// The decoder buffer the quality tuning keeps to, in bits.
double qualityBufferBits(const VideoEncoder& encoder);

} // namespace kestrel

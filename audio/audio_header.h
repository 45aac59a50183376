// SPDX-License-Identifier: GPL-2.0-or-later
// The frame header of ISO/IEC 11172-3 at 44.1 kHz: bit-rate and sampling
// frequency look-ups, the Layer II allocation tables, the joint-stereo bound
// and the 32 header bits.
#pragma once

#include "audio/audio_frame.h"
#include "audio/bit_stream.h"

namespace kestrel {

// Bit rates in kbit/s by layer (1, 2) and bit-rate index 0..14 (0 = free format).
inline constexpr int kBitRatesKbps[2][15] = {
    {0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448},
    {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384},
};
// Sampling frequencies in kHz by index.
inline constexpr double kSamplingFrequenciesKhz[4] = {44.1, 48.0, 32.0, 0.0};

// The Mono/Stereo choice of EncoderSettings.
inline constexpr int kAudioModeFromSource = -1;
inline constexpr int kAudioModeMono = 0;
inline constexpr int kAudioModeStereo = 1;

// Whether Layer II allows the rate with one channel (single-channel mode) or
// with two (stereo, joint stereo, dual channel): 32, 48, 56 and 80 kbit/s
// are for one channel only, 224 kbit/s and above for two only. Layer I
// allows every pair.
bool layerAllowsChannels(int layer, int rateKbps, int channels);
// The header mode of a job: the channels chosen (or the source's), two for
// a Video CD, then the channel count the rate allows; two channels are
// joint stereo when asked for, else stereo.
int chooseAudioMode(int layer, int rateKbps, int sourceChannels, int audioMode, bool jointStereo,
                    bool videoCd);

// Index of the rate in the layer's row, or -1 (logged).
int lookupBitRateIndex(int layer, int rateKbps, StageReporter* reporter);
// 0 for 44100 Hz, else -1 (logged).
int lookupSamplingFrequency(long frequencyHz, StageReporter* reporter);
// Fills the table from B.2a (0 and any other number), B.2b (1) or B.2c (2);
// returns the table's sbLimit.
int loadAllocationTable(int tableNumber, AllocationTable& table);
// Chooses the Layer II table for the header's rate per channel, loading it
// when it differs from the loaded one; returns sbLimit, or -1 when the
// table block could not be allocated.
int pickAllocationTable(FrameParams& params, WorkBlocks& blocks, StageReporter* reporter);
// 4, 8, 12 or 16 for mode extension 0..3; a bad layer or extension is
// reported and gives the bound of extension 0.
int jointStereoBound(int layer, int modeExtension, StageReporter* reporter);
void writeHeader(const FrameParams& params, BitStream& stream);

} // namespace kestrel

// SPDX-License-Identifier: GPL-2.0-or-later
// Records shared by the parts of the audio encoder: the frame header, the
// derived frame parameters, the Layer II allocation table and the per-frame
// sample, scale-factor and allocation arrays; and the named, zero-filled work
// blocks they live in.
#pragma once

#include "pipeline/reporting.h"

#include <cstdint>
#include <memory>
#include <new>
#include <string>

namespace kestrel {

inline constexpr int kSubbands = 32;
inline constexpr int kParts = 3;           // Layer II: three parts of 12 blocks
inline constexpr int kBlocks = 12;         // subband samples per part and subband
inline constexpr int kFrameSamples = 1152; // per channel, Layer II
inline constexpr int kLayer1Samples = 384; // per channel, Layer I
inline constexpr int kLayer1Window = 448;  // Layer I: 64 old + 384 new samples
inline constexpr int kModeStereo = 0;
inline constexpr int kModeJointStereo = 1;
inline constexpr int kModeDualChannel = 2;
inline constexpr int kModeSingleChannel = 3;

// Values of the frame header's fields for one job.
struct FrameHeader {
    std::int32_t version = 1; // ID bit: ISO/IEC 11172-3
    std::int32_t layer = 2;
    std::int32_t errorProtection = 0;
    std::int32_t bitRateIndex = 0;
    std::int32_t samplingFrequency = 0; // 0 = 44.1 kHz
    std::int32_t padding = 0;
    std::int32_t privateBit = 0;
    std::int32_t mode = kModeStereo;
    std::int32_t modeExtension = 0;
    std::int32_t copyright = 0;
    std::int32_t original = 0;
    std::int32_t emphasis = 0;
};

struct AllocationEntry {
    std::int32_t steps; // quantisation levels
    std::int32_t bits;  // per sample or per group of three; entry 0: allocation field width
    std::int32_t group; // 3: samples coded alone; 1: three samples in one codeword
    std::int32_t quant; // quantiser class
};

// One Layer II allocation table: 32 subbands x 16 allocation codes (8192 bytes).
struct AllocationTable {
    AllocationEntry entry[kSubbands][16];
};
static_assert(sizeof(AllocationTable) == 8192);

struct FrameParams {
    FrameHeader* header = nullptr;
    std::int32_t actualMode = kModeStereo;       // the mode chosen at start
    std::unique_ptr<AllocationTable> allocation; // Layer II only
    std::int32_t tableNumber = -1;
    std::int32_t channels = 2;
    std::int32_t jsBound = kSubbands; // first subband coded jointly
    std::int32_t sbLimit = kSubbands; // subbands that receive bits
};

// The arrays below are wrapped in structs so that one allocation holds each.
struct FrameSamples { // PCM of one frame per channel (Layer I: the 448-sample window)
    std::int16_t v[2][kFrameSamples];
};
struct SubbandSamples { // [channel][part][block][subband]
    double v[2][kParts][kBlocks][kSubbands];
};
static_assert(sizeof(SubbandSamples) == 18432);
struct JointSamples { // mid signal [part][block][subband]
    double v[kParts][kBlocks][kSubbands];
};
struct ScaleFactorIndex { // [channel][part][subband], 0..63
    std::uint32_t v[2][kParts][kSubbands];
};
struct JointScaleFactorIndex {
    std::uint32_t v[kParts][kSubbands];
};
struct SelectionInfo { // Layer II scfsi [channel][subband]
    std::uint32_t v[2][kSubbands];
};
struct BitAllocation { // allocation code [channel][subband]
    std::int32_t v[2][kSubbands];
};
struct QuantisedSamples { // [channel][part][block][subband]
    std::uint32_t v[2][kParts][kBlocks][kSubbands];
};
static_assert(sizeof(QuantisedSamples) == 9216);
struct SignalToMask { // dB [channel][subband]
    double v[2][kSubbands];
};

// Hands out zero-filled work blocks under a name; an exhausted allocation
// logs "Unable to allocate <name>" and reports the stage as failed.
class WorkBlocks {
public:
    explicit WorkBlocks(StageReporter* reporter = nullptr) : m_reporter(reporter) {}
    void setReporter(StageReporter* reporter) { m_reporter = reporter; }

    template <class T> std::unique_ptr<T> allocate(const char* name)
    {
        std::unique_ptr<T> block;
        if (m_failName.empty() || m_failName != name)
            block.reset(new (std::nothrow) T());
        if (!block)
            reportExhausted(name);
        return block;
    }
    template <class T> std::unique_ptr<T[]> allocateArray(std::size_t count, const char* name)
    {
        std::unique_ptr<T[]> block;
        if (m_failName.empty() || m_failName != name)
            block.reset(new (std::nothrow) T[count]());
        if (!block)
            reportExhausted(name);
        return block;
    }

    // Tests: make the allocation of the block with this name fail.
    void failAllocationNamed(std::string name) { m_failName = std::move(name); }

private:
    void reportExhausted(const char* name)
    {
        if (m_reporter) {
            m_reporter->ReportLog(m_reporter->format("Unable to allocate %s\r\n", name));
            m_reporter->ReportFailure();
        }
    }

    StageReporter* m_reporter;
    std::string m_failName;
};

} // namespace kestrel

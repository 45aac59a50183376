// SPDX-License-Identifier: GPL-2.0-or-later
#include "audio/audio_header.h"

#include "audio/audio_tables.h"

#include <cstring>

namespace kestrel {

bool layerAllowsChannels(int layer, int rateKbps, int channels)
{
    if (layer != 2)
        return true;
    if (channels == 1)
        return rateKbps <= 192;
    return rateKbps != 32 && rateKbps != 48 && rateKbps != 56 && rateKbps != 80;
}

int chooseAudioMode(int layer, int rateKbps, int sourceChannels, int audioMode, bool jointStereo,
                    bool videoCd)
{
    int channels = sourceChannels == 1 ? 1 : 2;
    if (audioMode == kAudioModeMono)
        channels = 1;
    else if (audioMode == kAudioModeStereo)
        channels = 2;
    if (videoCd)
        channels = 2;
    if (!layerAllowsChannels(layer, rateKbps, channels))
        channels = 3 - channels;
    if (channels == 1)
        return kModeSingleChannel;
    return jointStereo ? kModeJointStereo : kModeStereo;
}

int lookupBitRateIndex(int layer, int rateKbps, StageReporter* reporter)
{
    if (layer == 1 || layer == 2) {
        for (int index = 0; index < 15; ++index) {
            if (kBitRatesKbps[layer - 1][index] == rateKbps)
                return index;
        }
    }
    if (reporter)
        reporter->ReportLog(reporter->format(
            "BitrateIndex: %d (layer %d) is not a legal bitrate\r\n", rateKbps, layer));
    return -1;
}

int lookupSamplingFrequency(long frequencyHz, StageReporter* reporter)
{
    if (frequencyHz == 44100)
        return 0;
    if (reporter)
        reporter->ReportLog(
            reporter->format("SmpFrqIndex: %ld is not a legal sample rate\r\n", frequencyHz));
    return -1;
}

int loadAllocationTable(int tableNumber, AllocationTable& table)
{
    using audio_tables::AllocationRow;
    const AllocationRow* rows = audio_tables::kAllocationB2a;
    int count = 288;
    int sbLimit = 27;
    if (tableNumber == 1) {
        rows = audio_tables::kAllocationB2b;
        count = 300;
        sbLimit = 30;
    } else if (tableNumber == 2) {
        rows = audio_tables::kAllocationB2c;
        count = 80;
        sbLimit = 8;
    }
    // The rows fill only some of the 32 x 16 entries; the others must read as zero steps and bits.
    std::memset(&table, 0, sizeof table);
    for (int i = 0; i < count; ++i) {
        const AllocationRow& row = rows[i];
        table.entry[row.subband][row.code] = {row.steps, row.bits, row.group, row.quant};
    }
    return sbLimit;
}

int pickAllocationTable(FrameParams& params, WorkBlocks& blocks, StageReporter* reporter)
{
    const FrameHeader& header = *params.header;
    const int perChannel = kBitRatesKbps[1][header.bitRateIndex] / params.channels;
    const int fs = int(kSamplingFrequenciesKhz[header.samplingFrequency]);
    int table = -1;
    if (fs == 48) {
        if (perChannel >= 56)
            table = 0;
        else if (perChannel <= 48)
            table = 2;
    } else {
        if (perChannel >= 56 && perChannel <= 80)
            table = 0;
        else if (perChannel >= 96)
            table = 1;
        else if (fs != 32 && perChannel <= 48)
            table = 2;
    }
    if (table < 0) {
        // The rates that would need Table 3-B.2d, which is not provided.
        if (reporter) {
            reporter->messageBox("invalid bit rate!", BoxIcon::None);
            reporter->ReportFailure();
        }
        table = 0;
    }
    if (table != params.tableNumber || !params.allocation) {
        params.allocation.reset();
        params.allocation = blocks.allocate<AllocationTable>("alloc");
        if (!params.allocation) {
            params.tableNumber = -1;
            return -1;
        }
        params.tableNumber = table;
        params.sbLimit = loadAllocationTable(table, *params.allocation);
    }
    return params.sbLimit;
}

int jointStereoBound(int layer, int modeExtension, StageReporter* reporter)
{
    static constexpr int kBound[2][4] = {{4, 8, 12, 16}, {4, 8, 12, 16}};
    if (layer < 1 || layer > 2 || modeExtension < 0 || modeExtension > 3) {
        if (reporter) {
            reporter->messageBox(
                reporter->format("js_bound bad layer/modext (%d/%d)\r\n", layer, modeExtension));
            reporter->ReportFailure();
        }
        return kBound[0][0];
    }
    return kBound[layer - 1][modeExtension];
}

// The widths add up to 32 bits and their order is fixed by the standard. Two fields are stored
// inverted: layer 2 is sent as 4 - 2 = 2, and errorProtection 0 as 1, meaning no checksum follows.
void writeHeader(const FrameParams& params, BitStream& stream)
{
    const FrameHeader& h = *params.header;
    stream.putBits(0xFFF, 12);
    stream.putBits(std::uint32_t(h.version), 1);
    stream.putBits(std::uint32_t(4 - h.layer), 2);
    stream.putBits(std::uint32_t(1 - h.errorProtection), 1);
    stream.putBits(std::uint32_t(h.bitRateIndex), 4);
    stream.putBits(std::uint32_t(h.samplingFrequency), 2);
    stream.putBits(std::uint32_t(h.padding), 1);
    stream.putBits(std::uint32_t(h.privateBit), 1);
    stream.putBits(std::uint32_t(h.mode), 2);
    stream.putBits(std::uint32_t(h.modeExtension), 2);
    stream.putBits(std::uint32_t(h.copyright), 1);
    stream.putBits(std::uint32_t(h.original), 1);
    stream.putBits(std::uint32_t(h.emphasis), 2);
}

} // namespace kestrel

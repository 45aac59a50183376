// SPDX-License-Identifier: GPL-2.0-or-later
#include "jobs/job_record.h"

#include "jobs/current_job.h"

#include <cstdio>
#include <cstring>

namespace kestrel {

namespace {

void putInt32(std::uint8_t* p, std::int32_t value)
{
    auto v = static_cast<std::uint32_t>(value);
    p[0] = std::uint8_t(v);
    p[1] = std::uint8_t(v >> 8);
    p[2] = std::uint8_t(v >> 16);
    p[3] = std::uint8_t(v >> 24);
}

std::int32_t getInt32(const std::uint8_t* p)
{
    return static_cast<std::int32_t>(std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 |
                                     std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24);
}

template <std::size_t W>
void putField(std::uint8_t* record, std::size_t offset, const TextField<W>& f)
{
    std::memcpy(record + offset, f.data(), W);
}

template <std::size_t W>
void getField(const std::uint8_t* record, std::size_t offset, TextField<W>& f)
{
    std::memcpy(f.data(), record + offset, W);
}

// Field offsets of the stored record.
constexpr std::size_t kSettingsOffset = 1268;

template <typename Job, typename Visit> void forEachField(Job& job, Visit&& visit)
{
    visit(0, job.name);
    visit(32, job.status);
    visit(48, job.videoText);
    visit(80, job.audioText);
    visit(112, job.fpsText);
    visit(128, job.sizeText);
    visit(160, job.durationText);
    visit(184, job.videoRateText);
    visit(208, job.audioRateText);
    visit(232, job.targetFpsText);
    visit(248, job.targetPath);
    visit(503, job.sourcePath);
    visit(758, job.outputPath);
    visit(1013, job.profileState);
}

std::string printf(const char* format, auto... args)
{
    char text[128];
    std::snprintf(text, sizeof text, format, args...);
    return text;
}

} // namespace

std::int32_t& JobSettings::operator[](int index)
{
    // The position here fixes the place in the record: setting i lies at byte 1268 + 4 * i, so
    // videoKbps (7) is at 1296. Reordering the list would change the file format. The index must
    // be 0 to 15.
    std::int32_t* fields[kCount] = {
        &cropEnabled,      &fixedFrameRate, &ignoreReadErrors, &jointStereo,
        &useParameterFile, &videoCdFormat,  &videoOnly,        &videoKbps,
        &videoRateKB,      &vbvBufferSize,  &cropHeight,       &searchMagnitude,
        &cropWidth,        &frameRateCode,  &audioRateIndex,   &audioRateRow};
    return *fields[index];
}

std::int32_t JobSettings::operator[](int index) const
{
    // The cast only lets both overloads share one table; the value is read and returned as a copy.
    return const_cast<JobSettings&>(*this)[index];
}

std::string settingsProblem(const JobSettings& s)
{
    struct Range {
        const char* name;
        std::int32_t value;
        std::int32_t low;
        std::int32_t high;
        bool applies;
    };
    const bool audio = s.videoOnly == 0;
    const Range ranges[] = {
        {"cropEnabled", s.cropEnabled, 0, 1, true},
        {"fixedFrameRate", s.fixedFrameRate, 0, 1, true},
        {"ignoreReadErrors", s.ignoreReadErrors, 0, 1, true},
        {"jointStereo", s.jointStereo, 0, 1, true},
        // Bit 0 holds the video tuning, bit 1 the resampling choice, bits
        // 2-3 the fitting and 4-5 the deinterlacing choice.
        {"useParameterFile", s.useParameterFile, 0, 63, true},
        {"videoCdFormat", s.videoCdFormat, 0, 1, true},
        {"videoOnly", s.videoOnly, 0, 1, true},
        {"videoKbps", s.videoKbps, -1, kMaxVideoRateKB * 8 + 7, true},
        {"videoRateKB", s.videoRateKB, 0, kMaxVideoRateKB, true},
        {"vbvBufferSize", s.vbvBufferSize, 10, 30, true},
        {"cropHeight", s.cropHeight, 1, 4096, s.cropEnabled == 1},
        {"searchMagnitude", s.searchMagnitude, 0, 4, true},
        {"cropWidth", s.cropWidth, 1, 4096, s.cropEnabled == 1},
        // Recomputed from the source when the job does not fix it.
        {"frameRateCode", s.frameRateCode, s.fixedFrameRate == 1 ? 1 : 0, 5, true},
        {"audioRateIndex", s.audioRateIndex, 0, 13, audio},
        {"audioRateRow", s.audioRateRow, 0, 1, audio},
    };
    for (const Range& r : ranges) {
        if (r.applies && (r.value < r.low || r.value > r.high))
            return printf("The job's setting %s is %d, outside its range %d..%d.", r.name,
                          int(r.value), int(r.low), int(r.high));
    }
    // Each two-bit choice has three values; 3 is none of them.
    if (fitChoiceOf(s) == 3)
        return printf("The job's setting useParameterFile is %d: its fitting choice (bits 2-3) "
                      "is 3, none of crop, fit and fill.",
                      int(s.useParameterFile));
    if (deinterlaceChoiceOf(s) == 3)
        return printf("The job's setting useParameterFile is %d: its deinterlacing choice (bits "
                      "4-5) is 3, none of off, auto and on.",
                      int(s.useParameterFile));
    return {};
}

std::int32_t audioRateAt(int row, int index)
{
    if (row < 0 || row > 1 || index < 0 || index > 13)
        return 0;
    return kAudioRateTable[row][index];
}

std::string_view ConversionJob::column(int column) const
{
    switch (column) {
    case 0:
        return name.view();
    case 1:
        return status.view();
    case 2:
        return videoText.view();
    case 3:
        return audioText.view();
    case 4:
        return fpsText.view();
    case 5:
        return sizeText.view();
    case 6:
        return durationText.view();
    case 7:
        return videoRateText.view();
    case 8:
        return audioRateText.view();
    case 9:
        return targetFpsText.view();
    case 10:
        return targetPath.view();
    default:
        return {};
    }
}

void ConversionJob::serialize(std::uint8_t* record) const
{
    forEachField(*this, [record](std::size_t offset, const auto& field) {
        putField(record, offset, field);
    });
    for (int i = 0; i < JobSettings::kCount; ++i)
        putInt32(record + kSettingsOffset + 4 * i, settings[i]);
}

void ConversionJob::deserialize(const std::uint8_t* record)
{
    forEachField(*this,
                 [record](std::size_t offset, auto& field) { getField(record, offset, field); });
    for (int i = 0; i < JobSettings::kCount; ++i)
        settings[i] = getInt32(record + kSettingsOffset + 4 * i);
}

std::string sizeText(std::int64_t s)
{
    if (s < 1024)
        return printf("%5dB", int(s));
    if (s < 1048576)
        return printf("%5dKB", int(s / 1024));
    if (s < 1073741824)
        return printf("%5.2fMB", s / 1048576.0);
    return printf("%5.2fGB", s / 1073741824.0);
}

std::string fpsText(double framesPerSecond)
{
    return printf("%4.2f", framesPerSecond);
}

std::string audioText(int channels, std::uint32_t samplesPerSecond, int bitsPerSample)
{
    const int kHz = static_cast<int>(samplesPerSecond / 1000);
    if (channels == 1)
        return printf("mono, %2dkHz, %ubit", kHz, unsigned(bitsPerSample));
    return printf("stereo,%2dkHz,%ubit", kHz, unsigned(bitsPerSample));
}

std::string audioRateText(std::int32_t kbps)
{
    return printf("%4dKB", kbps);
}

std::string videoRateText(const JobSettings& settings, bool padded)
{
    const std::int32_t value = settings.videoCdFormat ? 140 : settings.videoRateKB;
    return printf(padded ? "%4dKB" : "%dKB", value);
}

} // namespace kestrel

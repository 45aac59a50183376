// SPDX-License-Identifier: GPL-2.0-or-later
// One row of the batch: the job record as it is kept in memory and, byte for
// byte, in jobList.dat (1332 bytes: fourteen fixed-width texts and sixteen
// little-endian 32-bit settings).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kestrel {

struct JobSettings {
    std::int32_t cropEnabled = 0;
    std::int32_t fixedFrameRate = 0;
    std::int32_t ignoreReadErrors = 1;
    std::int32_t jointStereo = 0;
    std::int32_t useParameterFile = 0;
    std::int32_t videoCdFormat = 0;
    std::int32_t videoOnly = 0;
    std::int32_t videoKbps = -1;
    std::int32_t videoRateKB = 0;
    std::int32_t vbvBufferSize = 20;
    std::int32_t cropHeight = 0;
    std::int32_t searchMagnitude = 0;
    std::int32_t cropWidth = 0;
    std::int32_t frameRateCode = 0;
    std::int32_t audioRateIndex = -1;
    std::int32_t audioRateRow = 1;

    static constexpr int kCount = 16;
    std::int32_t& operator[](int index);
    std::int32_t operator[](int index) const;
    bool operator==(const JobSettings&) const = default;
};
static_assert(sizeof(JobSettings) == 64);

// MPEG-1 audio bit rates in kbit/s without the free-format entry: row 0 the
// Layer I list, row 1 the Layer II list.
inline constexpr std::int32_t kAudioRateTable[2][14] = {
    {32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448},
    {32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384},
};
// The largest video rate a job may ask for, in units of 8192 bit/s: the
// stream header's rate field (18 bits of 400 bit/s) holds no more.
inline constexpr std::int32_t kMaxVideoRateKB = 12799;

// Checks every setting against its range: the flags 0 or 1, vbvBufferSize
// 10..30, searchMagnitude 0..4, the video rate up to kMaxVideoRateKB, the
// crop size 1..4096 when cropping, frameRateCode 1..5 when it is fixed and
// the audio row and index inside the rate table unless the job is video
// only. Empty when all are in range; otherwise a message that names the
// first field outside its range.
std::string settingsProblem(const JobSettings& settings);

// The table's entry at a 0-based row and index; 0 outside the table.
std::int32_t audioRateAt(int row, int index);
// Audio bit rate of a stored job (row and index as the record keeps them).
inline std::int32_t audioRateOf(const JobSettings& settings)
{
    return audioRateAt(settings.audioRateRow, settings.audioRateIndex);
}

// A fixed-width, NUL-terminated 8-bit text field. Bytes after the NUL carry no
// meaning but are kept, so a loaded record is written back unchanged.
template <std::size_t Width> class TextField {
public:
    static constexpr std::size_t kWidth = Width;
    static constexpr std::size_t kMaxLength = Width - 1;

    std::string_view view() const
    {
        std::size_t n = 0;
        while (n < Width && m_bytes[n] != 0)
            ++n;
        return {m_bytes.data(), n};
    }
    std::string str() const { return std::string(view()); }
    // Replaces the text and clears the rest of the field; false (and the
    // field unchanged) when the text does not fit.
    bool set(std::string_view text)
    {
        if (text.size() > kMaxLength)
            return false;
        m_bytes.fill(0);
        text.copy(m_bytes.data(), text.size());
        return true;
    }
    void clear() { m_bytes.fill(0); }
    char* data() { return m_bytes.data(); }
    const char* data() const { return m_bytes.data(); }

private:
    std::array<char, Width> m_bytes{};
};

class ConversionJob {
public:
    static constexpr std::size_t kRecordSize = 1332;

    virtual ~ConversionJob() = default;

    TextField<32> name;
    TextField<16> status;
    TextField<32> videoText;
    TextField<32> audioText;
    TextField<16> fpsText;
    TextField<32> sizeText;
    TextField<24> durationText;
    TextField<24> videoRateText;
    TextField<24> audioRateText;
    TextField<16> targetFpsText;
    TextField<255> targetPath;
    TextField<255> sourcePath;
    TextField<255> outputPath;
    TextField<255> profileState;
    JobSettings settings;

    // The eleven list columns: Name, Status, Video, Audio, fps, Size,
    // Duration, Video rate, Audio rate, Target fps, Target full path.
    static constexpr int kColumnCount = 11;
    std::string_view column(int column) const;

    void serialize(std::uint8_t* record) const; // kRecordSize bytes
    void deserialize(const std::uint8_t* record);
};

inline constexpr std::string_view kStatusWaiting = "Waiting";
inline constexpr std::string_view kStatusDone = "Done";
inline constexpr std::string_view kStatusSkip = "Skip";

// The list texts, formed as the job list shows them.
std::string sizeText(std::int64_t fileSize);
std::string fpsText(double framesPerSecond);
std::string audioText(int channels, std::uint32_t samplesPerSecond, int bitsPerSample);
std::string audioRateText(std::int32_t kbps);
// "%4dKB" as made with a new job, "%dKB" after an edit; 140 for Video CD.
std::string videoRateText(const JobSettings& settings, bool padded);

} // namespace kestrel

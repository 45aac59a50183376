// SPDX-License-Identifier: GPL-2.0-or-later
#include "cli/json_output.h"

#include "cli/choice_names.h"
#include "jobs/job_options.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <numeric>

namespace kestrel::cli {

namespace {

using json = nlohmann::ordered_json;

// Length of the well-formed UTF-8 sequence at the start of text, 0 when
// the first byte does not begin one (overlong forms, surrogates and code
// points above U+10FFFF are not well-formed).
std::size_t sequenceLength(std::string_view text)
{
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(0);
    if (lead < 0x80)
        return 1;
    std::size_t length = 0;
    // The usual range of a continuation byte. Some lead bytes narrow it for the second byte only;
    // later bytes are checked against the full range.
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    // C0 and C1 are left out because they could only begin overlong forms of ASCII characters.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        // After E0 a second byte below A0 would encode a value under U+0800, which fits in two
        // bytes. After ED one above 9F would land in the surrogates from U+D800.
        if (lead == 0xE0)
            low = 0xA0;
        else if (lead == 0xED)
            high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        // After F0 a second byte below 90 would be overlong, and after F4 one above 8F would pass
        // U+10FFFF.
        if (lead == 0xF0)
            low = 0x90;
        else if (lead == 0xF4)
            high = 0x8F;
    } else {
        return 0;
    }
    // A sequence cut off by the end of the text is malformed; this check also keeps the reads
    // below inside the view.
    if (text.size() < length)
        return 0;
    if (byte(1) < low || byte(1) > high)
        return 0;
    for (std::size_t i = 2; i < length; ++i) {
        if (byte(i) < 0x80 || byte(i) > 0xBF)
            return 0;
    }
    return length;
}

json textOrNull(std::string_view text)
{
    return text.empty() ? json(nullptr) : json(validUtf8(text));
}

// "%2d %2d %2d": profile, audio bit-rate button, audio mode button; -1 for
// a part that is missing or not a number.
int profileStatePart(std::string_view state, std::size_t at)
{
    // The parts start at offsets 0, 3 and 6, so " 4  9  1" gives 4, 9 and 1. A text too short for
    // the part gives -1.
    if (state.size() < at + 2)
        return -1;
    const std::string part(state.substr(at, 2));
    char* end = nullptr;
    const long value = std::strtol(part.c_str(), &end, 10);
    return end == part.c_str() ? -1 : int(value);
}

json settingsJson(const JobSettings& s)
{
    return json{{"cropEnabled", s.cropEnabled},
                {"fixedFrameRate", s.fixedFrameRate},
                {"ignoreReadErrors", s.ignoreReadErrors},
                {"jointStereo", s.jointStereo},
                {"useParameterFile", s.useParameterFile},
                {"videoCdFormat", s.videoCdFormat},
                {"videoOnly", s.videoOnly},
                {"videoKbps", s.videoKbps},
                {"videoRateKB", s.videoRateKB},
                {"vbvBufferSize", s.vbvBufferSize},
                {"cropHeight", s.cropHeight},
                {"searchMagnitude", s.searchMagnitude},
                {"cropWidth", s.cropWidth},
                {"frameRateCode", s.frameRateCode},
                {"audioRateIndex", s.audioRateIndex},
                {"audioRateRow", s.audioRateRow}};
}

// The leading number of a list text ("15.00", "  41KB", "3 sec"), or null.
json leadingNumber(std::string_view text)
{
    // A string_view need not end in a null character, which strtod requires, hence the copy.
    const std::string copy(text);
    char* end = nullptr;
    const double value = std::strtod(copy.c_str(), &end);
    // strtod also accepts "inf" and "nan", which JSON cannot express as numbers.
    if (end == copy.c_str() || !std::isfinite(value))
        return nullptr;
    return value;
}

// The file size the list shows ("   91KB", " 1.50MB") in bytes, or null.
json sizeInBytes(std::string_view text)
{
    const json number = leadingNumber(text);
    if (number.is_null())
        return nullptr;
    // The unit is whatever follows the last digit: "   91KB" gives 91 * 1024 = 93184 and " 1.50MB"
    // gives 1572864. The shown text is rounded, so the result is only as exact as its digits.
    // Other units count as bytes.
    const std::string unit(text.substr(text.find_last_of("0123456789") + 1));
    const double scale = unit == "KB"   ? 1024.0
                         : unit == "MB" ? 1048576.0
                         : unit == "GB" ? 1073741824.0
                                        : 1.0;
    return std::int64_t(number.get<double>() * scale);
}

} // namespace

std::string validUtf8(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    while (!text.empty()) {
        const std::size_t length = sequenceLength(text);
        // Only one byte is escaped before the scan tries again, so a valid character right after a
        // bad byte is kept. The cast to unsigned char prevents sign extension, which would print
        // more than two hex digits.
        if (length == 0) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02X",
                          unsigned(static_cast<unsigned char>(text[0])));
            out += escaped;
            text.remove_prefix(1);
        } else {
            out.append(text.substr(0, length));
            text.remove_prefix(length);
        }
    }
    return out;
}

json jobJson(const ConversionJob& job, std::size_t row)
{
    const JobSettings& s = job.settings;
    const std::string_view state = job.profileState.view();
    const int profile = s.videoCdFormat ? kProfileVideoCd : profileStatePart(state, 0);
    const int mode = profileStatePart(state, 6);
    const bool videoOnly = s.videoOnly != 0;
    const int audioKbps = audioRateOf(s);

    json out;
    out["row"] = row + 1;
    out["name"] = validUtf8(job.name.view());
    out["status"] = validUtf8(job.status.view());
    out["sourcePath"] = validUtf8(job.sourcePath.view());
    out["targetPath"] = validUtf8(job.targetPath.view());
    out["outputPath"] = validUtf8(job.outputPath.view());
    out["profile"] = profile >= 0 && profile < kProfileCount && !state.empty()
                         ? json(kProfileOptionNames[profile])
                         : json(nullptr);
    out["videoKbps"] = s.videoKbps > 0 ? json(s.videoKbps) : json(nullptr);
    out["audioKbps"] = !videoOnly && audioKbps > 0 ? json(audioKbps) : json(nullptr);
    out["audioMode"] = videoOnly || (mode != 0 && mode != 1) ? json(nullptr)
                       : mode == 1                           ? json("stereo")
                                                             : json("mono");
    out["videoOnly"] = videoOnly;
    out["targetFrameRate"] = s.frameRateCode >= 1 && s.frameRateCode <= kFrameRateItemCount
                                 ? json(kFrameRateValues[s.frameRateCode - 1])
                                 : json(nullptr);
    out["crop"] =
        s.cropEnabled ? json{{"width", s.cropWidth}, {"height", s.cropHeight}} : json(nullptr);
    out["resample"] = (s.useParameterFile & kResampleFilterBit) ? "filter" : "repeat";
    out["tuning"] = (s.useParameterFile & kQualityTuningBit) ? "quality" : "classic";
    out["fit"] =
        fitChoiceOf(s) < kFitChoiceCount ? json(kFitChoiceNames[fitChoiceOf(s)]) : json(nullptr);
    out["deinterlace"] = deinterlaceChoiceOf(s) < kDeinterlaceChoiceCount
                             ? json(kDeinterlaceChoiceNames[deinterlaceChoiceOf(s)])
                             : json(nullptr);
    out["source"] = json{{"video", textOrNull(job.videoText.view())},
                         {"audio", textOrNull(job.audioText.view())},
                         {"frameRate", leadingNumber(job.fpsText.view())},
                         {"fileSize", sizeInBytes(job.sizeText.view())},
                         {"lengthSeconds", leadingNumber(job.durationText.view())}};
    out["profileState"] = validUtf8(state);
    out["settings"] = settingsJson(s);
    return out;
}

json jobListJson(const JobList& list)
{
    json out = json::array();
    for (std::size_t i = 0; i < list.size(); ++i)
        out.push_back(jobJson(list.at(i), i));
    return out;
}

json claimJson(const ClaimInfo& claim)
{
    // The UTC conversion keeps the output independent of the machine's time zone, as the literal Z
    // requires.
    auto utc = [](std::int64_t seconds) {
        const std::time_t time = std::time_t(seconds);
        struct tm parts {};
        ::gmtime_r(&time, &parts);
        char text[32];
        std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
        return std::string(text);
    };
    json out;
    out["host"] = validUtf8(claim.host);
    out["pid"] = claim.pid;
    out["since"] = utc(claim.since);
    out["heartbeat"] = utc(claim.heartbeat);
    out["stale"] = claim.stale;
    return out;
}

json probeJson(const std::string& path, const CurrentJob& job, int result,
               const std::string& message, const std::string& videoFourCC, const MediaFacts& facts)
{
    json out;
    out["path"] = validUtf8(path);
    out["result"] = result;
    out["message"] = validUtf8(message);
    out["width"] = job.sourceWidth;
    out["height"] = job.sourceHeight;
    out["bitsPerPixel"] = job.sourceBitsPerPixel;
    out["frameRate"] = job.sourceFrameRate;
    out["frames"] = job.sourceFrames;
    out["lengthSeconds"] = job.sourceLengthSeconds;
    out["videoKbps"] = job.settings.videoKbps < 0 ? 0 : job.settings.videoKbps;
    out["videoCodec"] = validUtf8(job.videoCodec);
    out["videoFourCC"] = videoFourCC.empty() ? json(nullptr) : json(validUtf8(videoFourCC));
    out["videoAction"] = validUtf8(job.videoAction);
    // The Video CD the vcd profile makes of this source.
    out["videoCd"] = job.sourceFrameRate > 0
                         ? json(videoCdFrameRatePosition(job.sourceFrameRate) == 2 ? "pal" : "ntsc")
                         : json(nullptr);
    if (job.audioFound)
        out["audio"] = json{{"channels", job.audio.channels},
                            {"samplesPerSecond", job.audio.samplesPerSecond},
                            {"bitsPerSample", job.audio.bitsPerSample},
                            {"formatTag", job.audio.formatTag},
                            {"codec", validUtf8(job.audio.codec)},
                            {"action", validUtf8(job.audio.action)}};
    else
        out["audio"] = nullptr;
    out["container"] = validUtf8(facts.container);
    out["videoCodec"] = validUtf8(facts.videoCodec.empty() ? job.videoCodec : facts.videoCodec);
    const std::string audioCodec = !facts.audioCodec.empty() ? facts.audioCodec
                                   : job.audioFound          ? job.audio.codec
                                                             : std::string();
    out["audioCodec"] = audioCodec.empty() ? json(nullptr) : json(validUtf8(audioCodec));
    out["frameRateMode"] = facts.variableFrameRate ? "variable" : "constant";
    out["interlaced"] = facts.interlaced < 0 ? json(nullptr) : json(facts.interlaced == 1);
    int num = facts.aspectNumerator;
    int den = facts.aspectDenominator;
    if (num <= 0 || den <= 0) {
        // Square pixels, as AVI has no aspect of its own.
        const int g = std::gcd(int(job.sourceWidth), int(job.sourceHeight));
        num = g > 0 ? int(job.sourceWidth) / g : 0;
        den = g > 0 ? int(job.sourceHeight) / g : 0;
    }
    out["displayAspect"] =
        num > 0 && den > 0 ? json(std::to_string(num) + ":" + std::to_string(den)) : json(nullptr);
    return out;
}

} // namespace kestrel::cli

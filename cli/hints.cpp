// SPDX-License-Identifier: GPL-2.0-or-later
#include "cli/hints.h"

#include <string>

namespace kestrel::cli {

namespace {

struct Hint {
    // With {name} fields from HintValues; used when every field is known.
    std::string_view withValues;
    // Without values.
    std::string_view general;
    // No hint when this value is known (the user already did what it says).
    std::string_view unlessKnown = {};
};

struct IdHint {
    MessageId id;
    Hint hint;
};

// clang-format off
constexpr IdHint kHints[] = {
    {MessageId::TooLittleRate,
     {"a video rate of {videoKbps} kbit/s with {audioKbps} kbit/s of audio leaves {videoLeft} bit/s "
      "for the video (more than 15000 needed): raise --video-kbps, lower the audio (--mono "
      "--audio-kbps 32), or pass --video-only",
      "raise --video-kbps, lower the audio (--mono --audio-kbps 32), or pass --video-only"}},
    {MessageId::SourceNoFrame,
     {"no decoder for the video of {source} is installed, or the file is damaged: "
      "'kestrel probe {source}' names its codec",
      "no decoder for this video is installed, or the file is damaged: 'kestrel probe SOURCE' "
      "names its codec"}},
    {MessageId::StageFailed,
     {"", "a stage of the conversion failed; the log lines above say which"}},
    {MessageId::BadCropWidth,
     {"--crop {cropWidth}x{cropHeight}: the width must be 1..{cropWidthLimit} for this source",
      "the crop width must be at least 1 and at most the source width raised to a multiple of 16"}},
    {MessageId::BadCropHeight,
     {"--crop {cropWidth}x{cropHeight}: the height must be 1..{cropHeightLimit} for this source",
      "the crop height must be at least 1 and at most the source height made even"}},
    {MessageId::BadTargetName,
     {"", "the target cannot be made: its folder must exist and be writable (choose another with "
      "-o)"}},
    {MessageId::BadTargetFolder,
     {"", "the target's folder must exist and be writable: choose another with -o"}},
    {MessageId::TargetInUse,
     {"", "another program holds the target open for writing, or it is read-only: close it, or "
      "give the job another target with 'kestrel jobs edit JOB -o FILE'"}},
    {MessageId::SameJob,
     {"", "another job already has this target: choose another with -o"}},
    {MessageId::NotASource,
     {"", "the source is not a video file this program reads (AVI, MP4, MOV, MKV, WebM, MPEG-TS, "
          "MPEG-PS, FLV, ASF/WMV, Ogg, DV), or has no video stream"}},
    {MessageId::BadTargetExtension,
     {"", "the target's name must end in .mpg"}},
    {MessageId::AudioMissing,
     {"", "the source has no audio: pass --video-only to make a video-only stream", "videoOnly"}},
    {MessageId::AudioNoInfo,
     {"", "the audio cannot be read: pass --video-only to make a video-only stream", "videoOnly"}},
    {MessageId::AudioNoFormat,
     {"", "the audio cannot be read: pass --video-only to make a video-only stream", "videoOnly"}},
    {MessageId::UnreadableFrame,
     {"", "this job stops at frames that cannot be read; a job made by 'kestrel jobs add' replaces "
      "them with the previous good frame, so remove the job and add the source again"}},
    {MessageId::UnreadableAudio,
     {"", "this job stops at audio that cannot be read; a job made by 'kestrel jobs add' replaces "
      "it with silence, so remove the job and add the source again"}},
    {MessageId::MonoFromStereo,
     {"", "only a note: --stereo keeps both channels"}},
    {MessageId::StereoFromMono,
     {"", "only a note: --mono codes the one channel once"}},
};
// clang-format on

// The text with every {name} replaced; nothing when a name is not known.
std::optional<std::string> fill(std::string_view text, const HintValues& values)
{
    // With cropWidth "400", "--crop {cropWidth}x" becomes "--crop 400x": the text before the brace
    // is copied, the name between the braces is looked up, and the scan goes on after the closing
    // brace.
    std::string out;
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t open = text.find('{', at);
        if (open == std::string_view::npos) {
            out.append(text.substr(at));
            break;
        }
        const std::size_t close = text.find('}', open);
        if (close == std::string_view::npos)
            return std::nullopt;
        out.append(text.substr(at, open - at));
        // The map's std::less<> lets a string_view be looked up without building a std::string
        // first.
        const auto value = values.find(text.substr(open + 1, close - open - 1));
        if (value == values.end())
            return std::nullopt;
        // The value goes straight to the output and is not scanned again, so a path that contains
        // braces is copied as it is.
        out += value->second;
        at = close + 1;
    }
    return out;
}

std::optional<std::string> chosen(const Hint& hint, const HintValues& values)
{
    if (!hint.unlessKnown.empty() && values.find(hint.unlessKnown) != values.end())
        return std::nullopt;
    if (!hint.withValues.empty()) {
        if (auto filled = fill(hint.withValues, values))
            return filled;
    }
    return std::string(hint.general);
}

} // namespace

std::optional<std::string> hintFor(MessageId id, const HintValues& values)
{
    for (const IdHint& hint : kHints) {
        if (hint.id == id)
            return chosen(hint.hint, values);
    }
    return std::nullopt;
}

} // namespace kestrel::cli

// SPDX-License-Identifier: GPL-2.0-or-later
#include "cli/hints.h"

#include <string>

namespace kestrel::cli {

namespace {

struct Hint {
    // The message, up to the first part that varies (a path, a number).
    std::string_view message;
    // With {name} fields from HintValues; used when every field is known.
    std::string_view withValues;
    // Without values.
    std::string_view general;
    // No hint when this value is known (the user already did what it says).
    std::string_view unlessKnown = {};
};

// clang-format off
constexpr Hint kHints[] = {
    {"Specified parameters would result in video bitrate of less than 15000!",
     "a video rate of {videoKbps} kbit/s with {audioKbps} kbit/s of audio leaves {videoLeft} bit/s "
     "for the video (more than 15000 needed): raise --video-kbps, lower the audio (--mono "
     "--audio-kbps 32), or pass --video-only",
     "raise --video-kbps, lower the audio (--mono --audio-kbps 32), or pass --video-only"},
    {"Could not retrieve video details!",
     "no decoder for the video of {source} is installed, or the file is damaged: "
     "'kestrel probe {source}' names its codec",
     "no decoder for this video is installed, or the file is damaged: 'kestrel probe SOURCE' "
     "names its codec"},
    {"could not retrieve video details!",
     "", "no decoder for this video is installed, or the file is damaged: 'kestrel probe SOURCE' "
     "names its codec"},
    {"possibly corrupt avi file, try -e option.",
     "", "this job stops at frames that cannot be read; a job made by 'kestrel jobs add' replaces "
     "them with the previous good frame, so remove the job and add the source again"},
    {"avi file may be corrupt, try -e option.",
     "", "this job stops at audio that cannot be read; a job made by 'kestrel jobs add' replaces "
     "it with silence, so remove the job and add the source again"},
    {"Some problem in sub program...",
     "", "a stage of the conversion failed; the log lines above say which"},
    {"Some error in crop width...",
     "--crop {cropWidth}x{cropHeight}: the width must be 1..{cropWidthLimit} for this source",
     "the crop width must be at least 1 and at most the source width raised to a multiple of 16"},
    {"Some error in crop height...",
     "--crop {cropWidth}x{cropHeight}: the height must be 1..{cropHeightLimit} for this source",
     "the crop height must be at least 1 and at most the source height made even"},
    {"Please, Check your mpeg file name.",
     "", "the target cannot be made: its folder must exist and be writable (choose another with "
     "-o)"},
    {"Please, Check your mpeg folder name.",
     "", "the target's folder must exist and be writable: choose another with -o"},
    {"This mpeg file is on using in now at somewhere.",
     "", "another program holds the target open for writing, or it is read-only: close it, or "
     "give the job another target with 'kestrel jobs edit JOB -o FILE'"},
    {"There is a same job in the list! Do you want to change?",
     "", "another job already has this target: choose another with -o"},
    {"You have to choose an avi file...",
     "", "the source is not a video file this program reads (AVI, MP4, MOV, MKV, WebM, MPEG-TS, "
         "MPEG-PS, FLV, ASF/WMV, Ogg, DV), or has no video stream"},
    {"Please to check the extention",
     "", "the target's name must end in .mpg"},
    {"Could not open avi audio stream!",
     "", "the source has no audio: pass --video-only to make a video-only stream", "videoOnly"},
    {"Could not retrieve avi audio stream info!",
     "", "the audio cannot be read: pass --video-only to make a video-only stream", "videoOnly"},
    {"Could not retrieve avi audio format info!",
     "", "the audio cannot be read: pass --video-only to make a video-only stream", "videoOnly"},
    {"You are attemping to create a Mono audio from a Stereo source",
     "", "only a note: --stereo keeps both channels"},
    {"You are attemping to create a Stereo audio from a Mono source",
     "", "only a note: --mono codes the one channel once"},
};
// clang-format on

// The text with every {name} replaced; nothing when a name is not known.
std::optional<std::string> fill(std::string_view text, const HintValues& values)
{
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
        const auto value = values.find(text.substr(open + 1, close - open - 1));
        if (value == values.end())
            return std::nullopt;
        out += value->second;
        at = close + 1;
    }
    return out;
}

} // namespace

std::optional<std::string> hintFor(std::string_view message, const HintValues& values)
{
    // Boxes and log lines come with or without their line breaks.
    while (!message.empty() && (message.front() == '\n' || message.front() == '\r'))
        message.remove_prefix(1);
    for (const Hint& hint : kHints) {
        if (message.substr(0, hint.message.size()) != hint.message)
            continue;
        if (!hint.unlessKnown.empty() && values.find(hint.unlessKnown) != values.end())
            return std::nullopt;
        if (!hint.withValues.empty()) {
            if (auto filled = fill(hint.withValues, values))
                return filled;
        }
        return std::string(hint.general);
    }
    return std::nullopt;
}

} // namespace kestrel::cli

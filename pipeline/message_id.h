// SPDX-License-Identifier: GPL-2.0-or-later
// Names for the messages a front end may want to recognise (the command
// line puts a hint after some of them). A message carries its id beside its
// exact text where it is raised, so that mending a text never loses what
// hangs on it. Messages nothing looks for have none.
#pragma once

#include <cstdint>

namespace kestrel {

enum class MessageId : std::uint16_t {
    None = 0,
    // The source check, one per problem it finds.
    SourceCannotOpen,
    SourceNotAvi,
    SourceNoVideo,
    SourceNoFrame,
    SourceBadBitCount,
    SourceTooWide,
    SourceTooHigh,
    SourceCompressed,
    AudioMissing,
    AudioNoInfo,
    AudioNoFormat,
    AudioNotPcm,
    AudioBadRate,
    AudioBadBits,
    AudioBadChannels,
    AudioBadBlockAlign,
    // The probe: the audio leaves the video too little of the rate.
    TooLittleRate,
    // Job editing and the Options dialog.
    NotASource,
    SameJob,
    BadTargetName,
    TargetInUse,
    BadTargetExtension,
    BadCropWidth,
    BadCropHeight,
    MonoFromStereo,
    StereoFromMono,
    // The driver and the stages.
    BadTargetFolder,
    StageFailed,
    // A video frame or the audio could not be read (a job that does not
    // replace what it cannot read).
    UnreadableFrame,
    UnreadableAudio,
    // Why the driver or the run ended a job after its checks.
    SettingsRefused,
    TargetRefused,
    SourceChanged,
    SourceTooDamaged,
    TargetNotWritten,
};

// Whether the message says that the source's audio is missing or unusable.
inline bool isAudioProblem(MessageId id)
{
    return id >= MessageId::AudioMissing && id <= MessageId::AudioBadBlockAlign;
}

} // namespace kestrel

#include "jobs/job_options.h"

#include "jobs/conversion_driver.h"
#include "pipeline/frame_rate_match.h"

#include <cstdio>
#include <cstdlib>

namespace kestrel {

const char* const kProfileNames[kProfileCount] = {
    "Auto (match source)",
    "Internet Low Band",
    "Half Screen Intranet",
    "Full Screen Intranet",
    "NTSC",
    "PAL",
    "Video CD",
};

namespace {

int TwoDigits(const std::string& text, std::size_t at)
{
    if (text.size() < at + 1)
        return 0;
    return std::atoi(text.substr(at, 2).c_str());
}

std::string Decimal(int value)
{
    return std::to_string(value);
}

} // namespace

OptionsModel::OptionsModel(const SourceFacts& source, const std::string& profileState,
                           const JobSettings& settings, bool expanded)
    : source_(source), settings_(settings)
{
    videoOnly_ = settings.videoOnly != 0;
    cropEnabled_ = settings.cropEnabled != 0;
    cropHeightText_ = Decimal(settings.cropHeight);
    cropWidthText_ = Decimal(settings.cropWidth);
    if (settings.videoKbps != -1)
        videoKbpsText_ = Decimal(settings.videoKbps);

    profile_ = TwoDigits(profileState, 0);
    audioRateButton_ = TwoDigits(profileState, 3);
    audioModeButton_ = TwoDigits(profileState, 6);
    if (profile_ < 0 || profile_ > 6)
        profile_ = 0;
    if (audioRateButton_ < 0 || audioRateButton_ > 5)
        audioRateButton_ = 0;
    if (audioModeButton_ < 0 || audioModeButton_ > 1)
        audioModeButton_ = 0;
    if (settings.jointStereo == 1)
        audioModeButton_ = kAudioModeStereo;
    if (settings.videoCdFormat == 1) {
        profile_ = kProfileVideoCd;
        audioModeButton_ = kAudioModeStereo;
    }
    if (settings.audioRateRow == 1) {
        for (int button = 0; button < 6; ++button) {
            if (settings.audioRateIndex == kAudioButtonIndex[button])
                audioRateButton_ = button;
        }
    }
    frameRateIndex_ = settings.frameRateCode - 1;
    if (!expanded)
        ApplyDefault();
}

int OptionsModel::SourceRatePosition() const
{
    std::int32_t code = 1;
    float ratio = 1;
    MatchFrameRate(static_cast<std::int32_t>(source_.frameRate * 100), &code, &ratio);
    return code - 1;
}

int OptionsModel::ProfileFrameRatePosition() const
{
    switch (profile_) {
    case kProfileNtsc:
        return 4; // 30
    case kProfilePal:
        return 2; // 25
    case kProfileVideoCd:
        return 3; // 29.97
    default:
        return SourceRatePosition();
    }
}

int OptionsModel::AutomaticVideoRate() const
{
    if (source_.width == 0 || source_.height == 0 || source_.width >= 4096 ||
        source_.height >= 4096)
        return -1;
    std::int32_t kbps = 0;
    std::int32_t rateKB = 0;
    DefaultVideoRate(source_.width, source_.height, source_.frameRate, &kbps, &rateKB);
    return kbps;
}

void OptionsModel::ApplyDefault()
{
    if (source_.stereo) {
        audioRateButton_ = profile_ == kProfileVideoCd ? 4 : 3;
        audioModeButton_ = kAudioModeStereo;
    } else if (profile_ == kProfileFullScreen) {
        audioRateButton_ = 2;
        audioModeButton_ = kAudioModeMono;
    } else if (profile_ == kProfileNtsc || profile_ == kProfilePal) {
        audioRateButton_ = 3;
        audioModeButton_ = kAudioModeMono;
    } else if (profile_ == kProfileVideoCd) {
        audioRateButton_ = 4;
        audioModeButton_ = kAudioModeStereo;
    } else {
        audioRateButton_ = 1;
        audioModeButton_ = kAudioModeMono;
    }
    frameRateIndex_ = ProfileFrameRatePosition();
}

void OptionsModel::ClickProfile(int profile)
{
    static const char* const kRates[kProfileCount] = {nullptr, "96",   "335", "480",
                                                      "1098",  "1098", "1150"};
    profile_ = profile;
    autoProfile_ = profile == kProfileAuto;
    if (profile == kProfileAuto) {
        videoKbpsText_ = Decimal(AutomaticVideoRate());
        cropWidthText_ = Decimal(int(source_.width));
        cropHeightText_ = Decimal(int(source_.height));
    } else {
        videoKbpsText_ = kRates[profile];
    }
    if (profile == kProfileVideoCd) {
        audioRateButton_ = 4;
        audioModeButton_ = kAudioModeStereo;
    } else {
        const bool tv = profile == kProfileNtsc || profile == kProfilePal;
        audioRateButton_ = source_.stereo || tv ? 3 : 1;
        audioModeButton_ = source_.stereo ? kAudioModeStereo : kAudioModeMono;
    }
    frameRateIndex_ = ProfileFrameRatePosition();
}

void OptionsModel::ClickAudioRate(int button)
{
    if (button >= 0 && button < 6)
        audioRateButton_ = button;
}

void OptionsModel::ClickMono()
{
    if (audioRateButton_ >= 3 && audioRateButton_ <= 5) {
        ApplyDefault();
        audioRateButton_ = profile_ == kProfileNtsc || profile_ == kProfilePal ? 3 : 1;
    }
    audioModeButton_ = kAudioModeMono;
}

void OptionsModel::ClickStereo()
{
    if (audioRateButton_ == 0 || audioRateButton_ == 1) {
        ApplyDefault();
        audioRateButton_ = 3;
    }
    audioModeButton_ = kAudioModeStereo;
}

void OptionsModel::SetCrop(bool on, const std::string& width, const std::string& height)
{
    cropEnabled_ = on;
    cropWidthText_ = width;
    cropHeightText_ = height;
}

bool OptionsModel::AudioRateEnabled(int button) const
{
    if (videoOnly_)
        return false;
    if (audioModeButton_ == kAudioModeMono)
        return button <= 3;
    if (audioModeButton_ == kAudioModeStereo)
        return button >= 2;
    return true;
}

bool OptionsModel::Accept(EncoderOwner& owner, JobSettings* out, std::string* profileState) const
{
    JobSettings s = settings_;
    s.cropEnabled = cropEnabled_ ? 1 : 0;
    s.videoOnly = videoOnly_ ? 1 : 0;
    s.cropHeight = std::atoi(cropHeightText_.c_str());
    s.cropWidth = std::atoi(cropWidthText_.c_str());
    s.audioRateRow = 1;
    if (audioRateButton_ >= 0 && audioRateButton_ < 6)
        s.audioRateIndex = kAudioButtonIndex[audioRateButton_];
    char state[32];
    std::snprintf(state, sizeof state, "%2d %2d %2d", profile_, audioRateButton_, audioModeButton_);
    s.videoCdFormat = profile_ == kProfileVideoCd && audioModeButton_ == kAudioModeStereo;
    s.videoKbps = std::atoi(videoKbpsText_.c_str());
    s.videoRateKB = s.videoKbps / 8;

    auto refuse = [&](const char* text) {
        owner.OnMessageBox(text, kAppTitle, BoxIcon::None, BoxButtons::Ok);
        return false;
    };
    if (s.searchMagnitude < 0 || s.searchMagnitude > 4)
        return refuse("Some error in motion search magnitude...");
    if (s.vbvBufferSize < 10 || s.vbvBufferSize > 30)
        return refuse("Some error in vbv buffer size...");
    if (s.cropEnabled) {
        const std::int64_t maxHeight = source_.height + (source_.height & 1);
        const std::int64_t maxWidth = (std::int64_t(source_.width) + 15) / 16 * 16;
        if (s.cropHeight < 1 || s.cropHeight > maxHeight)
            return refuse("Some error in crop height...");
        if (s.cropWidth < 1 || s.cropWidth > maxWidth)
            return refuse("Some error in crop width...");
    }
    s.frameRateCode = frameRateIndex_ + 1;
    s.fixedFrameRate = 1;
    if (!s.videoOnly) {
        if (source_.stereo && audioModeButton_ == kAudioModeMono)
            owner.OnMessageBox("You are attemping to create a Mono audio from a Stereo "
                               "source,\nthe two channels will be mixed down to one\n",
                               kAppTitle, BoxIcon::None, BoxButtons::Ok);
        else if (!source_.stereo && audioModeButton_ == kAudioModeStereo)
            owner.OnMessageBox("You are attemping to create a Stereo audio from a Mono "
                               "source,\nthe one channel will be coded in both channels\n",
                               kAppTitle, BoxIcon::None, BoxButtons::Ok);
    }
    *out = s;
    *profileState = state;
    return true;
}

} // namespace kestrel

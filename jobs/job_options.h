// The rules of the Options dialog without any toolkit: profiles, the Default
// choice, the audio buttons and their enabling rule, the frame-rate list and
// the checks of OK. Both front ends drive this model, so the same choices
// make the same job in either.
#pragma once

#include "jobs/job_record.h"
#include "pipeline/reporting.h"

#include <cstdint>
#include <string>

namespace kestrel {

enum Profile : int {
    kProfileAuto = 0,
    kProfileInternetLow = 1,
    kProfileHalfScreen = 2,
    kProfileFullScreen = 3,
    kProfileNtsc = 4,
    kProfilePal = 5,
    kProfileVideoCd = 6,
};
inline constexpr int kProfileCount = 7;
extern const char* const kProfileNames[kProfileCount];
// The six audio bit-rate buttons: kbit/s and index into the Layer II row.
inline constexpr int kAudioButtonKbps[6] = {32, 48, 96, 112, 224, 384};
inline constexpr int kAudioButtonIndex[6] = {0, 1, 5, 6, 10, 13};
inline constexpr int kAudioModeMono = 0;
inline constexpr int kAudioModeStereo = 1;

// What the latest source probe told about the source.
struct SourceFacts {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    float frameRate = 0.0f;
    bool stereo = false; // the audio check found two channels
};

class OptionsModel {
public:
    // Opening: a new job opens collapsed and gets the Default choice; an
    // edited job (expanded) keeps its stored values.
    OptionsModel(const SourceFacts& source, const std::string& profileState,
                 const JobSettings& settings, bool expanded);

    void ClickProfile(int profile);
    void ApplyDefault();
    void ClickAudioRate(int button);
    void ClickMono();
    void ClickStereo();
    void SetVideoOnly(bool on) { videoOnly_ = on; }
    void SetCrop(bool on, const std::string& width, const std::string& height);
    void SelectFrameRate(int index) { frameRateIndex_ = index; }

    bool AudioRateEnabled(int button) const;
    bool AudioModeEnabled() const { return !videoOnly_; }

    // OK: checks and takes the values. False (nothing taken) after the
    // owner was shown why; the warnings about mono/stereo mismatches are
    // shown and accepted.
    bool Accept(EncoderOwner& owner, JobSettings* settings, std::string* profileState) const;

    int profile() const { return profile_; }
    int audioRateButton() const { return audioRateButton_; }
    int audioModeButton() const { return audioModeButton_; }
    int frameRateIndex() const { return frameRateIndex_; }
    const std::string& videoKbpsText() const { return videoKbpsText_; }
    bool videoOnly() const { return videoOnly_; }
    bool cropEnabled() const { return cropEnabled_; }
    // The automatic video rate in kbit/s of the Auto profile; -1 when the
    // source cannot give one.
    int AutomaticVideoRate() const;

private:
    int SourceRatePosition() const;
    // The frame-rate list position a profile chooses.
    int ProfileFrameRatePosition() const;

    SourceFacts source_;
    JobSettings settings_;
    int profile_ = 0;
    int audioRateButton_ = -1;
    int audioModeButton_ = -1;
    bool autoProfile_ = false;
    bool videoOnly_ = false;
    bool cropEnabled_ = false;
    std::string cropWidthText_;
    std::string cropHeightText_;
    std::string videoKbpsText_;
    int frameRateIndex_ = 0;
};

} // namespace kestrel

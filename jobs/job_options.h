// SPDX-License-Identifier: GPL-2.0-or-later
// The rules of the Options dialog without any toolkit: opening (with the
// dialog's own audio probe), profiles, the Default choice, the audio buttons
// and their enabling rule, expanding and collapsing (with Auto's
// recomputation), the frame-rate list, the crop fields, the browse rule and
// the checks of OK. Both front ends drive this model, so the same choices
// make the same job in either; a window shows what the getters return after
// every call.
//
// Threads: the front end's own thread. The calls that probe the source
// (open, clickProfile(Auto), setExpanded) ask through the prompter.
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
// Whether Layer II allows the rate in kbit/s with one channel (mono) or
// two: 32, 48, 56 and 80 are for one channel only, 224 and above for two.
bool layer2RateAllowed(int kbps, bool mono);
// The rates of the Layer II row a mode allows, as "32, 48, ... or 192".
std::string layer2RatesText(bool mono);

// The frame-rate list's items, in order (position = frameRateCode - 1); the
// blanks are part of the texts.
inline constexpr int kFrameRateItemCount = 5;
extern const char* const kFrameRateItems[kFrameRateItemCount];
// File dialog filters: "text|pattern|...||".
inline constexpr const char* kAviFileFilter =
    "Video "
    "files|*.avi;*.mp4;*.m4v;*.mov;*.3gp;*.mkv;*.webm;*.ts;*.m2ts;*.mts;*.mpg;*.mpeg;*.vob;*.flv;*."
    "wmv;*.asf;*.ogv;*.ogg;*.dv|All files|*.*||";
inline constexpr const char* kMpegFileFilter = "MPEG files|*.mpg|All files|*.*||";
inline constexpr const char* kAdvancedCollapsedText = "Advanced >>";
inline constexpr const char* kAdvancedExpandedText = "Advanced <<";

// The Video CD a source gets by its TV system: a 25 or 50 frames-per-second
// source the PAL disc (352x288 at 25), any other the NTSC one (352x240 at
// 29.97). As a frame-rate list position (2 or 3).
int videoCdFrameRatePosition(float sourceFrameRate);
// Which Video CD a frame_rate_code makes, for the log and probe: "PAL
// (352x288, 25 fps)", "NTSC (352x240, 29.97 fps)", else the size and rate.
std::string videoCdDescription(int frameRateCode);

// What the dialog knows of the source: the latest source probe's size and
// rate, and its own audio probe's channel count.
struct SourceFacts {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    float frameRate = 0.0f;
    bool stereo = false; // the audio check found two usable channels
    std::string path;    // probed again for the automatic video rate
};

// The values Add and Edit exchange with the dialog.
struct OptionsExchange {
    std::string sourcePath;
    std::string outputPath;
    std::string profileState; // empty for a new job
    JobSettings settings;     // frameRateCode carries the list position + 1
    bool expanded = false;    // false: a new job (collapsed, Default applied)
};

class OptionsModel {
public:
    // Opening without probing: `source.stereo` is taken as given. A new job
    // (not expanded) gets the Default choice; an edited job keeps its
    // stored values.
    OptionsModel(const SourceFacts& source, const std::string& profileState,
                 const JobSettings& settings, bool expanded);

    // Opening as the dialog does it: the audio probe of the source (its
    // boxes go to the prompter) decides `stereo`, then as above.
    static OptionsModel open(const OptionsExchange& exchange, SourceFacts facts,
                             Prompter& prompter);

    // Profile buttons. Auto probes the source for the automatic rate; its
    // failure boxes go to the prompter and the rate field becomes "-1".
    void clickProfile(int profile, Prompter& prompter);
    // Profiles other than Auto need no probe.
    void clickProfile(int profile);
    void applyDefault();
    void clickAudioRate(int button);
    // Any rate of the Layer II row in kbit/s (the command line's
    // --audio-kbps): a button's rate clicks its button; another rate is held
    // beside the buttons until a button, Mono, Stereo, a profile or Default
    // is clicked. False, with nothing changed, when the chosen mode does not
    // allow the rate (layer2RateAllowed) or the job is video only.
    bool chooseAudioKbps(int kbps);
    void clickMono();
    void clickStereo();
    void setVideoOnly(bool on) { m_videoOnly = on; }
    void setCrop(bool on, const std::string& width, const std::string& height);
    void setCropEnabled(bool on) { m_cropEnabled = on; }
    void setCropWidthText(const std::string& text) { m_cropWidthText = text; }
    void setCropHeightText(const std::string& text) { m_cropHeightText = text; }
    // Fit, crop or fill (kFitFit, kFitCrop, kFitFill): with fit and fill the
    // crop width and height are the output picture's size, so OK allows
    // any coded size for them, not only what the source holds.
    void setFitChoice(int choice) { m_fitChoice = choice; }
    int fitChoice() const { return m_fitChoice; }
    // The largest crop width and height OK accepts.
    std::int64_t maxCropWidth() const;
    std::int64_t maxCropHeight() const;
    // A selection made by hand in the frame-rate list; lost at the next
    // expand or collapse, profile or Default.
    void selectFrameRate(int index) { m_selectedFrameRate = index; }
    // Expand (true) or collapse (false). Expanding while Auto is in force
    // recomputes the automatic rate (probing through the prompter).
    void setExpanded(bool expanded, Prompter& prompter);
    void setOutputPath(const std::string& path) { m_outputPath = path; }
    // The video bit-rate field, which the window never enables (only the
    // profiles fill it); the command line's --video-kbps types into it. OK
    // takes it as it takes a profile's value.
    void setVideoKbpsText(const std::string& text) { m_videoKbpsText = text; }

    bool audioRateEnabled(int button) const;
    bool audioModeEnabled() const { return !m_videoOnly; }
    // Controls reachable in the collapsed state: the file part only.
    bool expanded() const { return m_expanded; }
    const char* advancedButtonText() const
    {
        return m_expanded ? kAdvancedExpandedText : kAdvancedCollapsedText;
    }

    // OK: checks and takes the values. False (nothing taken) after the
    // prompter was shown why; the warnings about mono/stereo mismatches are
    // shown and accepted.
    bool accept(Prompter& prompter, JobSettings* settings, std::string* profileState) const;
    // OK with the paths: fills the exchange's output path, profile state
    // and settings.
    bool accept(Prompter& prompter, OptionsExchange* exchange) const;

    int profile() const { return m_profile; }
    int audioRateButton() const { return m_audioRateButton; }
    // The audio rate OK stores, in kbit/s (0 before any choice).
    int audioKbps() const;
    int audioModeButton() const { return m_audioModeButton; }
    int frameRateIndex() const { return m_selectedFrameRate; }
    const std::string& videoKbpsText() const { return m_videoKbpsText; }
    const std::string& cropWidthText() const { return m_cropWidthText; }
    const std::string& cropHeightText() const { return m_cropHeightText; }
    const std::string& outputPath() const { return m_outputPath; }
    bool videoOnly() const { return m_videoOnly; }
    bool cropEnabled() const { return m_cropEnabled; }
    bool autoProfile() const { return m_autoProfile; }
    const SourceFacts& source() const { return m_source; }

    // The browse rule for the output file: the chosen path's extension
    // (from its last "."), lower-cased, must be ".mpg". False after the box
    // that asks for another choice (the front end then browses again).
    static bool acceptBrowsedOutput(const std::string& path, Prompter& prompter);

private:
    int sourceRatePosition() const;
    // The frame-rate list position a profile chooses.
    int profileFrameRatePosition() const;
    void setFrameRateIndex(int index)
    {
        m_frameRateIndex = index;
        m_selectedFrameRate = index;
    }
    void takeAutomaticRate(int kbps);

    SourceFacts m_source;
    JobSettings m_settings;
    std::string m_outputPath;
    int m_profile = 0;
    int m_audioRateButton = -1;
    // A Layer II rate index held beside the buttons (-1: the button's rate).
    int m_audioRateIndex = -1;
    int m_audioModeButton = -1;
    bool m_autoProfile = false;
    bool m_videoOnly = false;
    bool m_cropEnabled = false;
    bool m_expanded = false;
    std::string m_cropWidthText;
    std::string m_cropHeightText;
    std::string m_videoKbpsText;
    int m_fitChoice = 0;         // kFitCrop, kFitFit or kFitFill
    int m_frameRateIndex = 0;    // the held value
    int m_selectedFrameRate = 0; // what the list shows
};

} // namespace kestrel

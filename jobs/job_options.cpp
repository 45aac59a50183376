// SPDX-License-Identifier: GPL-2.0-or-later
#include "jobs/job_options.h"

#include "jobs/current_job.h"
#include "jobs/path_names.h"
#include "jobs/source_checks.h"
#include "jobs/source_probe.h"
#include "pipeline/frame_rate_match.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace kestrel {

// Indexed by the Profile values, so the order must match that enum.
const char* const kProfileNames[kProfileCount] = {
    "Auto (match source)",
    "Internet Low Band",
    "Half Screen Intranet",
    "Full Screen Intranet",
    "NTSC",
    "PAL",
    "Video CD",
};

const char* const kFrameRateItems[kFrameRateItemCount] = {
    "23.976            Film(VCD)",    "24                          Film",
    "25                 PAL / VCD",   "29.970          NTSC(VCD)",
    "30                        NTSC",
};

namespace {

// Answers every box with its default and shows nothing.
class SilentPrompter : public Prompter {
public:
    BoxAnswer ask(const BoxRequest& request) override { return defaultAnswer(request.buttons); }
};

int twoDigits(const std::string& text, std::size_t at)
{
    if (text.size() < at + 1)
        return 0;
    return std::atoi(text.substr(at, 2).c_str());
}

std::string decimal(int value)
{
    return std::to_string(value);
}

} // namespace

int videoCdFrameRatePosition(float sourceFrameRate)
{
    // Within 1 %: camcorders and capture cards state 25 as 25.00x or 24.99x.
    const bool pal =
        std::fabs(sourceFrameRate - 25.0f) <= 0.25f || std::fabs(sourceFrameRate - 50.0f) <= 0.5f;
    return pal ? 2 : 3;
}

std::string videoCdDescription(int frameRateCode)
{
    if (frameRateCode == 3)
        return "PAL (352x288, 25 fps)";
    if (frameRateCode == 4)
        return "NTSC (352x240, 29.97 fps)";
    // The picture height follows the code as the video stage sets it.
    static constexpr const char* kRates[6] = {"?", "23.976", "24", "25", "29.97", "30"};
    const char* rate = frameRateCode >= 1 && frameRateCode <= 5 ? kRates[frameRateCode] : "?";
    return std::string(frameRateCode == 2 ? "352x288" : "352x240")
        .append(" at ")
        .append(rate)
        .append(" fps");
}

OptionsModel::OptionsModel(const SourceFacts& source, const std::string& profileState,
                           const JobSettings& settings, bool expanded)
    : m_source(source), m_settings(settings), m_expanded(expanded)
{
    m_videoOnly = settings.videoOnly != 0;
    m_cropEnabled = settings.cropEnabled != 0;
    m_fitChoice = fitChoiceOf(settings);
    m_cropHeightText = decimal(settings.cropHeight);
    m_cropWidthText = decimal(settings.cropWidth);
    if (settings.videoKbps != -1)
        m_videoKbpsText = decimal(settings.videoKbps);

    m_profile = twoDigits(profileState, 0);
    m_audioRateButton = twoDigits(profileState, 3);
    m_audioModeButton = twoDigits(profileState, 6);
    if (m_profile < 0 || m_profile > 6)
        m_profile = 0;
    if (m_audioRateButton < 0 || m_audioRateButton > 5)
        m_audioRateButton = 0;
    if (m_audioModeButton < 0 || m_audioModeButton > 1)
        m_audioModeButton = 0;
    if (settings.jointStereo == 1)
        m_audioModeButton = kAudioModeStereo;
    if (settings.videoCdFormat == 1) {
        m_profile = kProfileVideoCd;
        m_audioModeButton = kAudioModeStereo;
    }
    if (settings.audioRateRow == 1) {
        bool onButton = false;
        for (int button = 0; button < 6; ++button) {
            if (settings.audioRateIndex == kAudioButtonIndex[button]) {
                m_audioRateButton = button;
                onButton = true;
            }
        }
        // A rate no button offers (chosen on the command line) stays until
        // the user picks another.
        if (!onButton && audioRateAt(1, settings.audioRateIndex) > 0)
            m_audioRateIndex = settings.audioRateIndex;
    }
    setFrameRateIndex(settings.frameRateCode - 1);
    if (!expanded)
        applyDefault();
}

OptionsModel OptionsModel::open(const OptionsExchange& exchange, SourceFacts facts,
                                Prompter& prompter)
{
    facts.stereo = probeDialogAudio(exchange.sourcePath, prompter);
    // The path is kept in the facts because the automatic rate probes the source again later.
    if (facts.path.empty())
        facts.path = exchange.sourcePath;
    OptionsModel model(facts, exchange.profileState, exchange.settings, exchange.expanded);
    model.m_outputPath = exchange.outputPath;
    return model;
}

void OptionsModel::takeAutomaticRate(int kbps)
{
    m_videoKbpsText = decimal(kbps);
    m_cropWidthText = decimal(int(m_source.width));
    m_cropHeightText = decimal(int(m_source.height));
}

void OptionsModel::setExpanded(bool expanded, Prompter& prompter)
{
    // Tests the old m_expanded, so it must run before the assignment below; expanding an already
    // expanded dialog probes nothing. m_autoProfile is set by clicking a profile, not by opening
    // with one.
    if (expanded && !m_expanded && m_autoProfile)
        takeAutomaticRate(automaticVideoRate(m_source.path, prompter));
    m_expanded = expanded;
    m_selectedFrameRate = m_frameRateIndex;
}

bool OptionsModel::acceptBrowsedOutput(const std::string& path, Prompter& prompter)
{
    const auto dot = path.rfind('.');
    std::string extension = dot == std::string::npos ? std::string() : path.substr(dot);
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return char(std::tolower(c)); });
    if (extension == ".mpg")
        return true;
    prompter.ask(BoxRequest{"Please to check the extention\t[*.mpg]", kAppTitle, BoxIcon::None,
                            BoxButtons::Ok, MessageId::BadTargetExtension});
    return false;
}

int OptionsModel::sourceRatePosition() const
{
    std::int32_t code = 1;
    float ratio = 1;
    MatchFrameRate(frameRateHundredths(m_source.frameRate), &code, &ratio);
    return code - 1;
}

int OptionsModel::profileFrameRatePosition() const
{
    switch (m_profile) {
    case kProfileNtsc:
        return 4; // 30
    case kProfilePal:
        return 2; // 25
    case kProfileVideoCd:
        return videoCdFrameRatePosition(m_source.frameRate); // 25 or 29.97
    default:
        return sourceRatePosition();
    }
}

void OptionsModel::applyDefault()
{
    m_audioRateIndex = -1;
    if (m_source.stereo) {
        m_audioRateButton = m_profile == kProfileVideoCd ? 4 : 3;
        m_audioModeButton = kAudioModeStereo;
    } else if (m_profile == kProfileFullScreen) {
        m_audioRateButton = 2;
        m_audioModeButton = kAudioModeMono;
    } else if (m_profile == kProfileNtsc || m_profile == kProfilePal) {
        m_audioRateButton = 3;
        m_audioModeButton = kAudioModeMono;
    } else if (m_profile == kProfileVideoCd) {
        m_audioRateButton = 4;
        m_audioModeButton = kAudioModeStereo;
    } else {
        m_audioRateButton = 1;
        m_audioModeButton = kAudioModeMono;
    }
    setFrameRateIndex(profileFrameRatePosition());
}

void OptionsModel::clickProfile(int profile)
{
    // Auto through this overload still probes when a source path is known; its boxes just get
    // their default answers.
    SilentPrompter silent;
    clickProfile(profile, silent);
}

void OptionsModel::clickProfile(int profile, Prompter& prompter)
{
    if (profile < 0 || profile >= kProfileCount)
        return;
    static const char* const kRates[kProfileCount] = {nullptr, "96",   "335", "480",
                                                      "1098",  "1098", "1150"};
    m_profile = profile;
    m_autoProfile = profile == kProfileAuto;
    m_audioRateIndex = -1;
    if (profile == kProfileAuto) {
        int kbps = -1;
        if (!m_source.path.empty()) {
            kbps = automaticVideoRate(m_source.path, prompter);
        } else if (m_source.width > 0 && m_source.height > 0 && m_source.width < 4096 &&
                   m_source.height < 4096) {
            // No file to probe: the facts of the latest probe.
            std::int32_t rateKB = 0;
            defaultVideoRate(m_source.width, m_source.height, m_source.frameRate, &kbps, &rateKB);
        }
        takeAutomaticRate(kbps);
    } else {
        m_videoKbpsText = kRates[profile];
    }
    if (profile == kProfileVideoCd) {
        m_audioRateButton = 4;
        m_audioModeButton = kAudioModeStereo;
    } else {
        const bool tv = profile == kProfileNtsc || profile == kProfilePal;
        m_audioRateButton = m_source.stereo || tv ? 3 : 1;
        m_audioModeButton = m_source.stereo ? kAudioModeStereo : kAudioModeMono;
    }
    setFrameRateIndex(profileFrameRatePosition());
}

void OptionsModel::clickAudioRate(int button)
{
    if (button >= 0 && button < 6) {
        m_audioRateButton = button;
        m_audioRateIndex = -1;
    }
}

bool OptionsModel::chooseAudioKbps(int kbps)
{
    int index = -1;
    for (int i = 0; i < 14; ++i) {
        if (kAudioRateTable[1][i] == kbps)
            index = i;
    }
    if (index < 0 || m_videoOnly)
        return false;
    if (m_audioModeButton == kAudioModeMono || m_audioModeButton == kAudioModeStereo) {
        if (!layer2RateAllowed(kbps, m_audioModeButton == kAudioModeMono))
            return false;
    }
    for (int button = 0; button < 6; ++button) {
        if (kAudioButtonIndex[button] == index) {
            clickAudioRate(button);
            return true;
        }
    }
    m_audioRateIndex = index;
    return true;
}

int OptionsModel::audioKbps() const
{
    if (m_audioRateIndex >= 0)
        return audioRateAt(1, m_audioRateIndex);
    if (m_audioRateButton >= 0 && m_audioRateButton < 6)
        return kAudioButtonKbps[m_audioRateButton];
    return 0;
}

void OptionsModel::clickMono()
{
    m_audioRateIndex = -1;
    if (m_audioRateButton >= 3 && m_audioRateButton <= 5) {
        applyDefault();
        m_audioRateButton = m_profile == kProfileNtsc || m_profile == kProfilePal ? 3 : 1;
    }
    m_audioModeButton = kAudioModeMono;
}

void OptionsModel::clickStereo()
{
    m_audioRateIndex = -1;
    if (m_audioRateButton == 0 || m_audioRateButton == 1) {
        applyDefault();
        m_audioRateButton = 3;
    }
    m_audioModeButton = kAudioModeStereo;
}

void OptionsModel::setCrop(bool on, const std::string& width, const std::string& height)
{
    m_cropEnabled = on;
    m_cropWidthText = width;
    m_cropHeightText = height;
}

bool layer2RateAllowed(int kbps, bool mono)
{
    bool inRow = false;
    for (int rate : kAudioRateTable[1])
        inRow |= rate == kbps;
    // The standard's Layer II table of allowed rate and mode pairs.
    return inRow && (mono ? kbps <= 192 : kbps != 32 && kbps != 48 && kbps != 56 && kbps != 80);
}

std::string layer2RatesText(bool mono)
{
    std::vector<int> rates;
    for (int rate : kAudioRateTable[1]) {
        if (layer2RateAllowed(rate, mono))
            rates.push_back(rate);
    }
    std::string text;
    for (std::size_t i = 0; i < rates.size(); ++i) {
        if (i > 0)
            text += i + 1 == rates.size() ? " or " : ", ";
        text += std::to_string(rates[i]);
    }
    return text;
}

bool OptionsModel::audioRateEnabled(int button) const
{
    if (m_videoOnly)
        return false;
    // Buttons 2 and 3 (96 and 112 kbit/s) are offered in both modes.
    if (m_audioModeButton == kAudioModeMono)
        return button <= 3;
    if (m_audioModeButton == kAudioModeStereo)
        return button >= 2;
    return true;
}

std::int64_t OptionsModel::maxCropWidth() const
{
    // A scaled picture may take any size the stream's 12-bit field holds.
    if (m_fitChoice == kFitFit || m_fitChoice == kFitFill)
        return 4095;
    return (std::int64_t(m_source.width) + 15) / 16 * 16;
}

std::int64_t OptionsModel::maxCropHeight() const
{
    if (m_fitChoice == kFitFit || m_fitChoice == kFitFill)
        return 4095;
    return std::int64_t(m_source.height) + (m_source.height & 1);
}

bool OptionsModel::accept(Prompter& prompter, JobSettings* out, std::string* profileState) const
{
    JobSettings s = m_settings;
    kestrel::setFitChoice(s, m_fitChoice);
    s.cropEnabled = m_cropEnabled ? 1 : 0;
    s.videoOnly = m_videoOnly ? 1 : 0;
    s.cropHeight = std::atoi(m_cropHeightText.c_str());
    s.cropWidth = std::atoi(m_cropWidthText.c_str());
    s.audioRateRow = 1;
    if (m_audioRateIndex >= 0)
        s.audioRateIndex = m_audioRateIndex;
    else if (m_audioRateButton >= 0 && m_audioRateButton < 6)
        s.audioRateIndex = kAudioButtonIndex[m_audioRateButton];
    char state[32];
    std::snprintf(state, sizeof state, "%2d %2d %2d", m_profile, m_audioRateButton,
                  m_audioModeButton);
    s.videoCdFormat = m_profile == kProfileVideoCd && m_audioModeButton == kAudioModeStereo;
    s.videoKbps = std::atoi(m_videoKbpsText.c_str());
    s.videoRateKB = s.videoKbps / 8;

    auto refuse = [&](const char* text, MessageId id = MessageId::None) {
        prompter.ask(BoxRequest{text, kAppTitle, BoxIcon::None, BoxButtons::Ok, id});
        return false;
    };
    if (s.searchMagnitude < 0 || s.searchMagnitude > 4)
        return refuse("Some error in motion search magnitude...");
    if (s.vbvBufferSize < 10 || s.vbvBufferSize > 30)
        return refuse("Some error in vbv buffer size...");
    if (s.cropEnabled) {
        if (s.cropHeight < 1 || s.cropHeight > maxCropHeight())
            return refuse("Some error in crop height...", MessageId::BadCropHeight);
        if (s.cropWidth < 1 || s.cropWidth > maxCropWidth())
            return refuse("Some error in crop width...", MessageId::BadCropWidth);
    }
    s.frameRateCode = m_selectedFrameRate + 1;
    s.fixedFrameRate = 1;
    if (!s.videoOnly) {
        if (m_source.stereo && m_audioModeButton == kAudioModeMono)
            prompter.ask(BoxRequest{"You are attemping to create a Mono audio from a Stereo "
                                    "source,\nthe two channels will be mixed down to one\n",
                                    kAppTitle, BoxIcon::None, BoxButtons::Ok,
                                    MessageId::MonoFromStereo});
        else if (!m_source.stereo && m_audioModeButton == kAudioModeStereo)
            prompter.ask(BoxRequest{"You are attemping to create a Stereo audio from a Mono "
                                    "source,\nthe one channel will be coded in both channels\n",
                                    kAppTitle, BoxIcon::None, BoxButtons::Ok,
                                    MessageId::StereoFromMono});
    }
    *out = s;
    *profileState = state;
    return true;
}

} // namespace kestrel

namespace kestrel {

bool OptionsModel::accept(Prompter& prompter, OptionsExchange* exchange) const
{
    // Filled locally first, so a refusal leaves the exchange as it was. The source path and the
    // expanded flag are not touched on success either.
    JobSettings settings;
    std::string state;
    if (!accept(prompter, &settings, &state))
        return false;
    exchange->outputPath = m_outputPath;
    exchange->profileState = state;
    exchange->settings = settings;
    return true;
}

} // namespace kestrel

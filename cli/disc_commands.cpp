// SPDX-License-Identifier: GPL-2.0-or-later
#include "cli/disc_commands.h"

#include "cli/json_output.h"
#include "disc/stream_check.h"

#include <iostream>
#include <nlohmann/json.hpp>

namespace kestrel::cli {

namespace {

using json = nlohmann::ordered_json;

const char* kindName(StreamKind kind)
{
    switch (kind) {
    case StreamKind::Missing:
        return "missing";
    case StreamKind::Empty:
        return "empty";
    case StreamKind::SystemStream:
        return "mpeg1-system";
    case StreamKind::Mpeg2Program:
        return "mpeg2-program";
    case StreamKind::VideoElementary:
        return "video-elementary";
    case StreamKind::AudioElementary:
        return "audio-elementary";
    case StreamKind::NotMpeg:
        break;
    }
    return "not-mpeg";
}

json arrivalJson(const ArrivalFigures& a)
{
    return json{{"units", a.units},
                {"late", a.late},
                {"firstLate", a.firstLateUnit < 0 ? json(nullptr) : json(a.firstLateUnit)},
                {"worstLateSeconds", a.worstLateSeconds},
                {"smallestMarginSeconds", a.smallestMarginSeconds},
                {"peakBufferBytes", a.peakBufferBytes}};
}

json checkJson(const StreamCheck& c)
{
    json out{{"path", validUtf8(c.path)},
             {"clean", c.clean()},
             {"verdict", validUtf8(c.verdict())},
             {"kind", kindName(c.kind)},
             {"videoCd", c.videoCd},
             {"notVideoCd", c.notVideoCdReasons},
             {"problems", c.problems},
             {"notes", c.notes},
             {"fileBytes", c.fileBytes}};
    if (c.kind != StreamKind::SystemStream)
        return out;
    out["system"] = json{{"syntaxError", c.syntaxError.empty() ? json(nullptr)
                                                               : json(c.syntaxError)},
                         {"truncated", c.truncated},
                         {"packs", c.packs},
                         {"sectorSize", c.sectorSize},
                         {"oddSizedSectors", c.oddSizedSectors},
                         {"muxRate", c.muxRate},
                         {"endCodes", c.endCodes},
                         {"videoPackets", c.videoPackets},
                         {"audioPackets", c.audioPackets},
                         {"paddingPackets", c.paddingPackets},
                         {"videoBufferBytes", c.videoBufferBytes},
                         {"audioBufferBytes", c.audioBufferBytes}};
    out["video"] = c.hasVideo ? json{{"width", c.width},
                                     {"height", c.height},
                                     {"frameRate", c.frameRate},
                                     {"pictures", c.walk.pictures},
                                     {"sequenceHeaders", c.sequenceHeaders},
                                     {"bitRate", c.walk.bitRate},
                                     {"bufferBits", c.walk.bufferBits},
                                     {"underflows", c.walk.underflows},
                                     {"overflows", c.walk.overflows},
                                     {"lowestFullnessBits", c.walk.lowestFullness},
                                     {"highestFullnessBits", c.walk.highestFullness},
                                     {"worstDelayErrorTicks", c.walk.worstDelayError},
                                     {"start", c.videoStart},
                                     {"end", c.videoEnd}}
                              : json(nullptr);
    out["audio"] = c.hasAudio ? json{{"frames", c.audioFrames},
                                     {"badHeaders", c.badAudioHeaders},
                                     {"layer", c.audioLayer},
                                     {"kbps", c.audioKbps},
                                     {"sampleRate", c.audioSampleRate},
                                     {"mode", c.audioMode},
                                     {"trailingBytes", c.audioTrailingBytes},
                                     {"start", c.audioStart},
                                     {"end", c.audioEnd}}
                              : json(nullptr);
    out["arrival"] = json{{"bytesPerSecond", c.deliveryBytesPerSecond},
                          {"video", arrivalJson(c.videoArrival)},
                          {"audio", arrivalJson(c.audioArrival)}};
    out["durationSeconds"] = c.durationSeconds;
    return out;
}

} // namespace

int runVerify(const VerifyOptions& options)
{
    bool allClean = true;
    json all = json::array();
    for (const std::string& file : options.files) {
        const StreamCheck check = checkStream(file);
        allClean = allClean && check.clean();
        if (options.json) {
            all.push_back(checkJson(check));
            continue;
        }
        std::cout << (options.files.size() > 1 ? file + ": " : std::string()) << check.verdict()
                  << '\n';
        // Every further problem on a line of its own.
        for (std::size_t i = 1; i < check.problems.size(); ++i)
            std::cout << "  " << check.problems[i] << '\n';
        for (const std::string& note : check.notes)
            std::cout << "  note: " << note << '\n';
    }
    if (options.json)
        std::cout << (all.size() == 1 ? all.front() : all).dump(2) << '\n';
    return allClean ? kExitDone : kExitRefused;
}

} // namespace kestrel::cli

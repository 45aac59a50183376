// SPDX-License-Identifier: GPL-2.0-or-later
// The checks a finished .mpg has to pass before it is burnt: the system
// stream's syntax, the video buffer walked as a decoder fills it, every
// access unit's arrival as a drive delivers the file (75 sectors a second
// for a Video CD, the mux rate otherwise), the audio frame headers, and
// whether sound and picture start and end together. The file is read
// twice, in pieces: nothing of its size is held.
#pragma once

#include "video/buffer_walk.h"

#include <cstdint>
#include <string>
#include <vector>

namespace kestrel {

// What a whole file is, before anything else is checked.
enum class StreamKind {
    Missing,         // cannot be opened
    Empty,           // no bytes
    SystemStream,    // starts with an MPEG-1 pack header
    Mpeg2Program,    // an MPEG-2 pack header
    VideoElementary, // a sequence header first: an .m1v
    AudioElementary, // an audio frame header first: an .mp2
    NotMpeg,
};

struct ArrivalFigures {
    std::uint64_t units = 0;
    std::uint64_t late = 0; // arriving more than a 90 kHz tick after their time
    double worstLateSeconds = 0;       // largest arrival after the decoding time
    double smallestMarginSeconds = 0;  // least decoding time - arrival (negative: late)
    std::int64_t firstLateUnit = -1;   // coding-order number of the first late unit
    std::uint64_t peakBufferBytes = 0; // most held in the decoder's buffer as packets arrive
};

struct StreamCheck {
    std::string path;
    StreamKind kind = StreamKind::NotMpeg;
    std::uint64_t fileBytes = 0;

    // System syntax.
    std::string syntaxError; // empty when every pack and packet parsed
    bool truncated = false;  // the file ends inside a pack, or without its end code
    std::uint64_t packs = 0;
    std::uint64_t endCodes = 0;
    std::uint32_t sectorSize = 0;      // size of the first pack (to the next pack start)
    std::uint64_t oddSizedSectors = 0; // packs of another size, the last one not counted
    std::uint32_t muxRate = 0;         // units of 50 bytes/s, first pack
    std::uint64_t videoPackets = 0, audioPackets = 0, paddingPackets = 0;
    std::uint32_t videoBufferBytes = 0, audioBufferBytes = 0; // the packets' buffer fields

    // Video.
    bool hasVideo = false;
    std::uint32_t width = 0, height = 0, pictureRateCode = 0, vbvBufferSize = 0;
    double frameRate = 0;
    std::uint32_t sequenceHeaders = 0;
    BufferWalk walk;

    // Audio.
    bool hasAudio = false;
    std::uint64_t audioFrames = 0;
    std::uint64_t badAudioHeaders = 0; // headers that are no legal MPEG-1 Layer I/II header
    std::uint32_t audioLayer = 0;      // 1 or 2 (of the first frame)
    std::uint32_t audioKbps = 0;
    std::uint32_t audioSampleRate = 0;
    std::uint32_t audioMode = 0;          // 0 stereo, 1 joint, 2 dual, 3 mono
    std::uint64_t audioTrailingBytes = 0; // bytes after the last whole frame

    // Arrival on the delivery clock.
    double deliveryBytesPerSecond = 0;
    ArrivalFigures videoArrival, audioArrival;

    // Start and end of picture and sound, seconds on the stream's clock.
    double videoStart = 0, videoEnd = 0, audioStart = 0, audioEnd = 0;
    double durationSeconds = 0;

    // Video CD.
    bool videoCd = false;
    std::vector<std::string> notVideoCdReasons; // why not, when it is not one

    // What a stand-alone player would stumble on; empty for a clean stream.
    std::vector<std::string> problems;
    // What is worth knowing but does not trouble a player.
    std::vector<std::string> notes;

    bool clean() const { return kind == StreamKind::SystemStream && problems.empty(); }
    // One line: "clean ...", "not a Video CD ...", or what is wrong first.
    std::string verdict() const;
};

StreamCheck checkStream(const std::string& path);

} // namespace kestrel

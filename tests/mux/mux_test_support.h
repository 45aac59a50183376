// SPDX-License-Identifier: GPL-2.0-or-later
// Helpers for the multiplexer tests: a strict reader of the system streams
// we write, builders of small elementary streams, and black-box tools.
#pragma once

#include "mux/time_stamp.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace kestrel::testing {

struct ParsedPacket {
    std::uint8_t streamId = 0;
    bool bufferField = false;
    unsigned bufferScale = 0;
    unsigned bufferSize = 0;
    bool hasPts = false;
    bool hasDts = false;
    TimeStamp pts;
    TimeStamp dts;
    std::size_t payloadOffset = 0; // in the file
    std::size_t payloadSize = 0;
};

struct ParsedPack {
    std::size_t offset = 0;
    std::size_t size = 0;
    TimeStamp scr;
    std::uint32_t muxRate = 0;
    bool systemHeader = false;
    std::vector<std::uint8_t> systemHeaderBytes;
    std::vector<ParsedPacket> packets;
};

struct ParsedStream {
    std::vector<ParsedPack> packs;
    int endCodes = 0;
    bool endsWithEndCode = false;
    std::string error; // empty when the layout is valid
    // Payload of each stream id, concatenated in file order.
    std::map<std::uint8_t, std::vector<std::uint8_t>> payloads;
};

std::vector<std::uint8_t> readFileBytes(const std::string& path);
void writeFileBytes(const std::string& path, const std::vector<std::uint8_t>& bytes);
// Walks packs and packets and checks every marker bit and length.
ParsedStream parseSystemStream(const std::vector<std::uint8_t>& file);

// A video elementary stream: sequence header, GOP headers every gopSize
// pictures, picture headers with the given types and temporal references
// and bodies of bodyBytes filler bytes (no start codes inside), end code.
struct TestPicture {
    int temporalReference;
    int type;
    std::size_t bodyBytes;
};
std::vector<std::uint8_t> makeVideoStream(const std::vector<TestPicture>& pictures,
                                          int frameRateCode, std::uint32_t bitRate400, int gopSize,
                                          bool withSequenceHeader = true, bool withEndCode = true);
// Pictures in coding order for groups "I B B P B B ..." of gopSize frames
// (first group closed: I P B B ...), each of the given sizes.
std::vector<TestPicture> makeGopPictures(int count, int gopSize, std::size_t iBytes,
                                         std::size_t pBytes, std::size_t bBytes);
// Layer II frames at 44.1 kHz with the given bit-rate index; padding of
// frame n is paddingOf(n) (the encoder's 3-in-7 pattern for 224 kbit/s).
std::vector<std::uint8_t> makeAudioStream(int frames, int bitRateIndex);

// Re-times a system stream as a drive delivers it: file byte b arrives at
// the first pack's SCR + (b + 1 - 9) / bytesPerSecond (the first SCR marks
// byte 9 of the file), whatever the later SCRs say. An access unit is late
// when its last byte arrives after its decoding time (video DTS, audio PTS;
// units without a stamp of their own follow the previous one by a frame).
struct ArrivalCheck {
    struct PerStream {
        std::size_t units = 0;
        std::size_t late = 0;
        double worstLateTicks = 0;      // largest arrival after the decoding time
        double smallestMarginTicks = 0; // least decoding time - arrival (negative: late)
    };
    std::map<std::uint8_t, PerStream> streams; // by stream id
};
ArrivalCheck checkArrival(const ParsedStream& parsed, double bytesPerSecond);

bool haveTool(const std::string& name);
// Runs a shell command; returns its exit status and collects its stdout.
int runCommand(const std::string& command, std::string* output = nullptr);

} // namespace kestrel::testing

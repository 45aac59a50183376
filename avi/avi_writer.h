// SPDX-License-Identifier: GPL-2.0-or-later
// Writes AVI files: uncompressed DIB video (8-bit palettised, 16-bit 5-5-5,
// 24-bit, 32-bit; bottom-up or top-down) and PCM audio, as AVI 1.0 with idx1
// or as OpenDML (indx / ix## / RIFF AVIX parts). Chunks go to the file as
// they are added; only the index entries are kept in memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace kestrel {

struct AviWriterOptions {
    // Video: one stream, always present.
    std::int32_t width = 0;
    std::int32_t height = 0;
    int bitsPerPixel = 24; // 8, 16 (5-5-5), 24 or 32
    bool topDown = false;  // rows stored top row first (a negative biHeight)
    // 8-bit only: 1..256 entries, each 0x00RRGGBB (stored as B, G, R, 0).
    std::vector<std::uint32_t> palette;
    std::uint32_t rate = 25; // frames per second = rate / scale
    std::uint32_t scale = 1;

    // Audio: PCM, none when audioChannels is 0.
    std::uint32_t audioSampleRate = 0;
    int audioChannels = 0; // 1 or 2
    int audioBits = 16;    // 8 or 16

    // Container.
    bool openDml = false;
    // OpenDML: a new RIFF 'AVIX' part starts before a part would grow past
    // this many bytes (small values let tests make many parts cheaply).
    std::uint64_t riffLimit = std::uint64_t(1) << 30;
    std::uint32_t superIndexEntries = 256; // OpenDML: RIFF parts the indx can list
    bool writeOdmlIndex = true;            // OpenDML: indx + ix## chunks
    bool writeIdx1 = true;                 // idx1 (OpenDML: of the first part only)
    bool idx1Absolute = false;             // idx1 offsets from the file start, not movi
};

class AviWriter {
public:
    // Creates (truncates) the file and writes the headers; null with *error
    // when the options are invalid or the file cannot be created.
    static std::unique_ptr<AviWriter>
    create(const std::string& path, const AviWriterOptions& options, std::string* error = nullptr);
    ~AviWriter(); // closes the file when Close was not called
    AviWriter(const AviWriter&) = delete;
    AviWriter& operator=(const AviWriter&) = delete;

    // Bytes of one frame: the row stride (rounded up to 4 bytes) x height.
    std::size_t frameBytes() const { return m_frameBytes; }
    // One frame's rows in stored order (bottom-up, or top-down when the
    // options say so); size must be FrameBytes(), or 0 for a dropped frame
    // (an empty chunk).
    bool addVideoFrame(const void* rows, std::size_t size);
    // Interleaved PCM samples; bytes must be whole samples. 8-bit is
    // unsigned, 16-bit signed little-endian.
    bool addAudio(const void* samples, std::size_t bytes);
    // A JUNK chunk of the given size whose body is skipped with a seek, so it
    // costs no disk space on file systems with sparse files (for tests of
    // large offsets). At most 4 GiB - 16; OpenDML starts a new RIFF part
    // when it does not fit in the current one.
    bool addJunk(std::uint64_t bytes);
    // Writes the indexes and the final headers. False with Error() set when
    // anything failed; the writer is closed either way.
    bool close();

    const std::string& error() const { return m_error; }
    std::uint64_t framesWritten() const { return m_frames; }
    std::uint64_t audioSamplesWritten() const { return m_audioBytes / m_blockAlign; }

private:
    struct Entry {
        std::uint32_t id;
        std::uint64_t position; // of the chunk header
        std::uint32_t size;
    };
    struct SuperEntry {
        std::uint64_t position;
        std::uint32_t size;
        std::uint32_t duration;
    };

    AviWriter() = default;
    bool fail(std::string text);
    bool write(const void* data, std::size_t size);
    bool writeChunk(std::uint32_t id, const void* data, std::size_t size, int stream);
    bool startPart();
    bool finishPart();
    std::vector<std::uint8_t> headers() const;
    std::uint64_t pendingIndexBytes() const;

    AviWriterOptions m_o;
    std::FILE* m_file = nullptr;
    std::string m_error;
    bool m_closed = false;
    std::size_t m_frameBytes = 0;
    std::uint32_t m_blockAlign = 1;
    int m_streams = 1;
    std::uint64_t m_position = 0;  // current end of the file
    std::uint64_t m_partStart = 0; // position of the current RIFF header
    std::uint64_t m_moviStart = 0; // position of the current movi LIST header
    int m_parts = 0;
    std::uint64_t m_frames = 0;
    std::uint64_t m_firstPartFrames = 0;
    std::uint64_t m_audioBytes = 0;
    std::uint32_t m_maxChunk[2] = {0, 0};
    std::vector<Entry> m_idx1;               // chunks of the first part
    std::vector<Entry> m_partEntries[2];     // chunks of the current part, per stream
    std::vector<SuperEntry> m_superIndex[2]; // one per part, per stream
    std::uint64_t m_moviOfFirstPart = 0;
};

} // namespace kestrel

// SPDX-License-Identifier: GPL-2.0-or-later
// The records the scans write into the scratch files, one per access unit
// (picture or audio frame), and the files that hold them. Fields are stored
// little-endian so that the files are the same on every host.
#pragma once

#include "pipeline/output_file.h"
#include "mux/time_stamp.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

namespace kestrel {

struct VideoAccessUnit {
    static constexpr std::size_t kRecordSize = 24;

    std::uint32_t length = 0; // bytes in the video file; 0 = no further units
    std::uint32_t type = 0;   // picture_coding_type: 1 I, 2 P, 3 B, 4 D
    TimeStamp dts;
    TimeStamp pts;

    void encode(std::uint8_t* out) const;
    static VideoAccessUnit decode(const std::uint8_t* in);
};

struct AudioAccessUnit {
    static constexpr std::size_t kRecordSize = 12;

    std::uint32_t length = 0; // bytes of the frame; 0 = no further units
    TimeStamp pts;

    void encode(std::uint8_t* out) const;
    static AudioAccessUnit decode(const std::uint8_t* in);
};

// One scratch file of records, open either for writing (by a scan) or for
// reading (by the writer of the system stream).
class RecordFile {
public:
    RecordFile() = default;
    ~RecordFile() { close(); }
    RecordFile(const RecordFile&) = delete;
    RecordFile& operator=(const RecordFile&) = delete;

    // With `files`, a name it holds is the file made for it (no new opening).
    bool openWrite(const std::string& path, const StageFiles* files = nullptr);
    bool openRead(const std::string& path, const StageFiles* files = nullptr);
    // False when any write failed or the data could not be flushed.
    bool close();

    bool write(const VideoAccessUnit& unit);
    bool write(const AudioAccessUnit& unit);
    // False at the end of the file (a partial record counts as the end).
    bool read(VideoAccessUnit& unit);
    bool read(AudioAccessUnit& unit);

    bool isOpen() const { return m_file != nullptr; }
    const std::string& path() const { return m_path; }
    bool failed() const { return m_failed; }

private:
    bool writeBytes(const std::uint8_t* bytes, std::size_t size);
    bool readBytes(std::uint8_t* bytes, std::size_t size);

    std::FILE* m_file = nullptr;
    std::string m_path;
    bool m_writing = false;
    bool m_failed = false;
};

} // namespace kestrel

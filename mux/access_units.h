// SPDX-License-Identifier: GPL-2.0-or-later
// The records the scans write into the scratch files, one per access unit
// (picture or audio frame), and the files that hold them. Fields are stored
// little-endian so that the files are the same on every host.
#pragma once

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

    void Encode(std::uint8_t* out) const;
    static VideoAccessUnit Decode(const std::uint8_t* in);
};

struct AudioAccessUnit {
    static constexpr std::size_t kRecordSize = 12;

    std::uint32_t length = 0; // bytes of the frame; 0 = no further units
    TimeStamp pts;

    void Encode(std::uint8_t* out) const;
    static AudioAccessUnit Decode(const std::uint8_t* in);
};

// One scratch file of records, open either for writing (by a scan) or for
// reading (by the writer of the system stream).
class RecordFile {
public:
    RecordFile() = default;
    ~RecordFile() { Close(); }
    RecordFile(const RecordFile&) = delete;
    RecordFile& operator=(const RecordFile&) = delete;

    bool OpenWrite(const std::string& path);
    bool OpenRead(const std::string& path);
    // False when any write failed or the data could not be flushed.
    bool Close();

    bool Write(const VideoAccessUnit& unit);
    bool Write(const AudioAccessUnit& unit);
    // False at the end of the file (a partial record counts as the end).
    bool Read(VideoAccessUnit& unit);
    bool Read(AudioAccessUnit& unit);

    bool isOpen() const { return file_ != nullptr; }
    const std::string& path() const { return path_; }
    bool failed() const { return failed_; }

private:
    bool WriteBytes(const std::uint8_t* bytes, std::size_t size);
    bool ReadBytes(std::uint8_t* bytes, std::size_t size);

    std::FILE* file_ = nullptr;
    std::string path_;
    bool writing_ = false;
    bool failed_ = false;
};

} // namespace kestrel

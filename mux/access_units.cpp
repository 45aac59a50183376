// SPDX-License-Identifier: GPL-2.0-or-later
#include "mux/access_units.h"

namespace kestrel {

namespace {

void PutWord(std::uint8_t* out, std::uint32_t value)
{
    out[0] = std::uint8_t(value);
    out[1] = std::uint8_t(value >> 8);
    out[2] = std::uint8_t(value >> 16);
    out[3] = std::uint8_t(value >> 24);
}

std::uint32_t GetWord(const std::uint8_t* in)
{
    return std::uint32_t(in[0]) | std::uint32_t(in[1]) << 8 | std::uint32_t(in[2]) << 16 |
           std::uint32_t(in[3]) << 24;
}

} // namespace

void VideoAccessUnit::Encode(std::uint8_t* out) const
{
    PutWord(out, length);
    PutWord(out + 4, type);
    PutWord(out + 8, dts.high());
    PutWord(out + 12, dts.low());
    PutWord(out + 16, pts.high());
    PutWord(out + 20, pts.low());
}

VideoAccessUnit VideoAccessUnit::Decode(const std::uint8_t* in)
{
    VideoAccessUnit unit;
    unit.length = GetWord(in);
    unit.type = GetWord(in + 4);
    unit.dts = TimeStamp(GetWord(in + 8), GetWord(in + 12));
    unit.pts = TimeStamp(GetWord(in + 16), GetWord(in + 20));
    return unit;
}

void AudioAccessUnit::Encode(std::uint8_t* out) const
{
    PutWord(out, length);
    PutWord(out + 4, pts.high());
    PutWord(out + 8, pts.low());
}

AudioAccessUnit AudioAccessUnit::Decode(const std::uint8_t* in)
{
    AudioAccessUnit unit;
    unit.length = GetWord(in);
    unit.pts = TimeStamp(GetWord(in + 4), GetWord(in + 8));
    return unit;
}

bool RecordFile::OpenWrite(const std::string& path)
{
    Close();
    path_ = path;
    file_ = std::fopen(path.c_str(), "wb");
    writing_ = true;
    failed_ = file_ == nullptr;
    return file_ != nullptr;
}

bool RecordFile::OpenRead(const std::string& path)
{
    Close();
    path_ = path;
    file_ = std::fopen(path.c_str(), "rb");
    writing_ = false;
    failed_ = file_ == nullptr;
    return file_ != nullptr;
}

bool RecordFile::Close()
{
    if (file_) {
        if (std::fclose(file_) != 0 && writing_)
            failed_ = true;
        file_ = nullptr;
    }
    return !failed_;
}

bool RecordFile::WriteBytes(const std::uint8_t* bytes, std::size_t size)
{
    if (!file_ || !writing_ || failed_)
        return false;
    if (std::fwrite(bytes, 1, size, file_) != size)
        failed_ = true;
    return !failed_;
}

bool RecordFile::ReadBytes(std::uint8_t* bytes, std::size_t size)
{
    if (!file_ || writing_)
        return false;
    return std::fread(bytes, 1, size, file_) == size;
}

bool RecordFile::Write(const VideoAccessUnit& unit)
{
    std::uint8_t bytes[VideoAccessUnit::kRecordSize];
    unit.Encode(bytes);
    return WriteBytes(bytes, sizeof bytes);
}

bool RecordFile::Write(const AudioAccessUnit& unit)
{
    std::uint8_t bytes[AudioAccessUnit::kRecordSize];
    unit.Encode(bytes);
    return WriteBytes(bytes, sizeof bytes);
}

bool RecordFile::Read(VideoAccessUnit& unit)
{
    std::uint8_t bytes[VideoAccessUnit::kRecordSize];
    if (!ReadBytes(bytes, sizeof bytes))
        return false;
    unit = VideoAccessUnit::Decode(bytes);
    return true;
}

bool RecordFile::Read(AudioAccessUnit& unit)
{
    std::uint8_t bytes[AudioAccessUnit::kRecordSize];
    if (!ReadBytes(bytes, sizeof bytes))
        return false;
    unit = AudioAccessUnit::Decode(bytes);
    return true;
}

} // namespace kestrel

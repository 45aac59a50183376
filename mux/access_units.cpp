// SPDX-License-Identifier: GPL-2.0-or-later
#include "mux/access_units.h"

namespace kestrel {

namespace {

void putWord(std::uint8_t* out, std::uint32_t value)
{
    out[0] = std::uint8_t(value);
    out[1] = std::uint8_t(value >> 8);
    out[2] = std::uint8_t(value >> 16);
    out[3] = std::uint8_t(value >> 24);
}

std::uint32_t getWord(const std::uint8_t* in)
{
    return std::uint32_t(in[0]) | std::uint32_t(in[1]) << 8 | std::uint32_t(in[2]) << 16 |
           std::uint32_t(in[3]) << 24;
}

} // namespace

void VideoAccessUnit::encode(std::uint8_t* out) const
{
    putWord(out, length);
    putWord(out + 4, type);
    putWord(out + 8, dts.high());
    putWord(out + 12, dts.low());
    putWord(out + 16, pts.high());
    putWord(out + 20, pts.low());
}

VideoAccessUnit VideoAccessUnit::decode(const std::uint8_t* in)
{
    VideoAccessUnit unit;
    unit.length = getWord(in);
    unit.type = getWord(in + 4);
    unit.dts = TimeStamp(getWord(in + 8), getWord(in + 12));
    unit.pts = TimeStamp(getWord(in + 16), getWord(in + 20));
    return unit;
}

void AudioAccessUnit::encode(std::uint8_t* out) const
{
    putWord(out, length);
    putWord(out + 4, pts.high());
    putWord(out + 8, pts.low());
}

AudioAccessUnit AudioAccessUnit::decode(const std::uint8_t* in)
{
    AudioAccessUnit unit;
    unit.length = getWord(in);
    unit.pts = TimeStamp(getWord(in + 4), getWord(in + 8));
    return unit;
}

bool RecordFile::openWrite(const std::string& path, const StageFiles* files)
{
    close();
    m_path = path;
    m_file = openStageFileForWriting(files, path);
    m_writing = true;
    m_failed = m_file == nullptr;
    return m_file != nullptr;
}

bool RecordFile::openRead(const std::string& path, const StageFiles* files)
{
    close();
    m_path = path;
    m_file = openStageFileForReading(files, path);
    m_writing = false;
    m_failed = m_file == nullptr;
    return m_file != nullptr;
}

bool RecordFile::close()
{
    if (m_file) {
        if (std::fclose(m_file) != 0 && m_writing)
            m_failed = true;
        m_file = nullptr;
    }
    return !m_failed;
}

bool RecordFile::writeBytes(const std::uint8_t* bytes, std::size_t size)
{
    if (!m_file || !m_writing || m_failed)
        return false;
    if (std::fwrite(bytes, 1, size, m_file) != size)
        m_failed = true;
    return !m_failed;
}

bool RecordFile::readBytes(std::uint8_t* bytes, std::size_t size)
{
    if (!m_file || m_writing)
        return false;
    return std::fread(bytes, 1, size, m_file) == size;
}

bool RecordFile::write(const VideoAccessUnit& unit)
{
    std::uint8_t bytes[VideoAccessUnit::kRecordSize];
    unit.encode(bytes);
    return writeBytes(bytes, sizeof bytes);
}

bool RecordFile::write(const AudioAccessUnit& unit)
{
    std::uint8_t bytes[AudioAccessUnit::kRecordSize];
    unit.encode(bytes);
    return writeBytes(bytes, sizeof bytes);
}

bool RecordFile::read(VideoAccessUnit& unit)
{
    std::uint8_t bytes[VideoAccessUnit::kRecordSize];
    if (!readBytes(bytes, sizeof bytes))
        return false;
    unit = VideoAccessUnit::decode(bytes);
    return true;
}

bool RecordFile::read(AudioAccessUnit& unit)
{
    std::uint8_t bytes[AudioAccessUnit::kRecordSize];
    if (!readBytes(bytes, sizeof bytes))
        return false;
    unit = AudioAccessUnit::decode(bytes);
    return true;
}

} // namespace kestrel

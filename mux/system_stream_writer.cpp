// SPDX-License-Identifier: GPL-2.0-or-later
#include "mux/system_stream_writer.h"

#include "mux/decoder_buffer.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <memory>

namespace kestrel {

namespace {

constexpr std::uint32_t kVariableBitRate = 0x3FFFF; // the header's "rate not given" value
constexpr std::uint32_t kMaxMuxRate = (1u << 22) - 1;
constexpr double kTicksPerSecond = 90000.0;

// One elementary stream on its way into the packs: its bytes, its units, the
// unit being sent and the model of its decoder buffer.
struct StreamState {
    StreamState(bool isVideo, std::uint32_t bufferBytes) : video(isVideo), buffer(bufferBytes) {}

    bool video;
    int data = -1;               // read by position: the descriptor's offset is not moved
    UnitSource* units = nullptr; // none: the stream is absent
    std::uint64_t length = 0;    // bytes the units account for
    std::uint64_t sent = 0;      // bytes of it already in packets
    TimeStamp delay;             // added to every unit's stamps

    std::uint32_t remaining = 0; // unsent bytes of the current unit; 0 = no unit left
    std::uint32_t type = 0;      // picture coding type (video)
    TimeStamp dts;
    TimeStamp pts;
    bool unitStart = false; // the next byte sent is the unit's first
    DecoderBuffer buffer;
    PacketHeader header;

    // Reads the next record without stamping; false when there is none.
    bool readRecord()
    {
        VideoAccessUnit unit;
        if (!units || !units->next(unit) || unit.length == 0)
            return false;
        remaining = unit.length;
        type = video ? unit.type : 0;
        // The audio buffer empties at presentation time.
        dts = video ? unit.dts : unit.pts;
        pts = unit.pts;
        return true;
    }

    bool nextUnit()
    {
        if (!readRecord()) {
            finish();
            return false;
        }
        dts = dts + delay;
        pts = pts + delay;
        unitStart = true;
        return true;
    }

    void finish()
    {
        remaining = 0;
        unitStart = false;
    }

    // Moves the bytes just sent out of the units into the buffer model.
    void advanceUnits(std::uint32_t bytes)
    {
        if (bytes == 0)
            return;
        while (remaining < bytes) {
            buffer.queueBuffer(remaining, dts);
            bytes -= remaining;
            if (!nextUnit())
                return;
        }
        buffer.queueBuffer(bytes, dts);
        if (remaining > bytes) {
            remaining -= bytes;
            unitStart = false;
        } else {
            nextUnit();
        }
    }

    void stampHeader()
    {
        if (!video) {
            header.stamps = PacketStamps::Pts;
        } else {
            // B pictures are shown as they are decoded: no separate DTS.
            header.stamps = type == 3 ? PacketStamps::Pts : PacketStamps::PtsDts;
        }
        header.pts = pts;
        header.dts = dts;
    }
};

// The least a packet of this stream carries in a sector of the format: one
// with the longest time stamps.
std::size_t leastCapacity(const MuxFormat& format, const StreamState& s, bool firstPack)
{
    PacketHeader stamped = s.header;
    stamped.stamps = s.video ? PacketStamps::PtsDts : PacketStamps::Pts;
    return packetCapacity(format, stamped, firstPack);
}

// When the rest of the stream's current unit would have arrived if sent from
// now on, in ticks. Its packets are taken to carry the least they can, so
// that a stamped packet's longer header never makes the estimate early.
double readyTime(std::uint64_t bytesOutput, const StreamState& s, const MuxFormat& format,
                 double rate)
{
    const std::uint64_t pds = leastCapacity(format, s, bytesOutput == 0);
    const std::uint32_t remaining = s.remaining;
    double bytes = double(bytesOutput) + double((remaining / pds + 2) * format.sectorSize) +
                   double(remaining % pds) - double(pds);
    return bytes * kTicksPerSecond / rate;
}

// The format of a sector that leaves its last 4 bytes to the end code.
MuxFormat leavingRoomForTheEndCode(MuxFormat format)
{
    format.sectorSize -= sizeof kEndCode;
    format.packetDataSize -= sizeof kEndCode;
    return format;
}

void appendEndCode(Sector& sector)
{
    std::copy(std::begin(kEndCode), std::end(kEndCode), sector.bytes.begin() + sector.length);
    sector.length += sizeof kEndCode;
}

// Fills the sector with the stream's next packet. Returns false when the
// stream file has nothing left to give (the stream is then finished).
bool buildStreamSector(Sector& sector, StreamState& s, const MuxFormat& format, bool firstPack,
                       TimeStamp scr, std::uint32_t muxRate)
{
    const std::uint64_t cap = s.length - std::min(s.sent, s.length);
    if (cap == 0) {
        // The records announce more bytes than the stream holds.
        s.finish();
        return false;
    }
    auto fitting = [&] {
        return std::size_t(
            std::min<std::uint64_t>(cap, packetCapacity(format, s.header, firstPack)));
    };

    // Which unit's stamps the packet carries decides how many bytes fit
    // (unless every packet header is stuffed to one size), so the packet is
    // laid out before its payload is read.
    s.header.stamps = PacketStamps::None;
    std::size_t want = 0;
    bool startsUnit = false; // a new unit begins inside this packet
    if (s.unitStart) {
        s.stampHeader();
        want = fitting();
    } else if (want = fitting(); s.remaining < want) {
        if (s.remaining < std::min<std::uint64_t>(cap, leastCapacity(format, s, firstPack))) {
            startsUnit = true;
        } else {
            // The next unit would begin in the bytes a time stamp takes: the
            // packet ends with this unit instead, and the next one starts
            // the following packet with its stamps.
            want = s.remaining;
        }
    }

    const std::uint32_t carried = startsUnit ? s.remaining : 0;
    const TimeStamp carriedDts = s.dts;
    bool haveNext = false;
    if (startsUnit) {
        haveNext = s.nextUnit();
        if (haveNext) {
            s.stampHeader();
            want = fitting();
        }
    }
    const std::uint32_t got =
        std::uint32_t(readSectorPayloadAt(sector, format, s.data, s.sent, want));
    if (got == 0) {
        s.finish();
        return false;
    }

    std::uint32_t counted = got;
    if (startsUnit) {
        s.buffer.queueBuffer(std::min(carried, got), carriedDts);
        counted = haveNext && got > carried ? got - carried : 0;
        if (got <= carried)
            s.header.stamps = PacketStamps::None; // the next unit did not make it in
    }
    completeSector(sector, format, scr, muxRate, s.header, got, false, firstPack);
    s.advanceUnits(counted);
    s.sent += got;
    if (got < want)
        s.finish(); // the file is shorter than its records
    return true;
}

} // namespace

std::uint32_t computeMuxRate(const VideoStreamInfo& video, bool videoPresent,
                             const AudioStreamInfo& audio, bool audioPresent,
                             const MuxFormat& format)
{
    if (format.fixedMuxRate != 0)
        return format.fixedMuxRate;
    std::uint64_t videoRate = 0;
    if (videoPresent) {
        std::uint32_t header = video.bitRate == kVariableBitRate ? 0 : video.bitRate;
        videoRate = 50ull * std::max(header, video.computedBitRate);
    }
    std::uint64_t audioRate = 0;
    if (audioPresent)
        audioRate = 128ull * audioBitRateKbps(audio.layer, audio.bitRateIndex);
    const std::uint64_t dataRate = videoRate + audioRate;
    const std::uint64_t demand =
        (dataRate * format.sectorSize + format.packetDataSize - 1) / format.packetDataSize;
    const std::uint64_t muxRate = (demand + 49) / 50;
    return std::uint32_t(std::clamp<std::uint64_t>(muxRate, 1, kMaxMuxRate));
}

void countMuxStatus(int code, RunCounters& counters, StageReporter& reporter)
{
    switch (code) {
    case int(MuxStatus::AudioEndedEarly):
    case int(MuxStatus::VideoEndedEarly):
        // The counters have no place for these; nothing raises them.
        break;
    case int(MuxStatus::AudioTimedOut):
        counters.audioTimeouts += 1;
        break;
    case int(MuxStatus::VideoTimedOut):
        counters.videoTimeouts += 1;
        break;
    default:
        reporter.messageBox("\r\nInvalid mplex status message\r\n");
        break;
    }
}

namespace {

// A stream's records as its scan wrote them.
class RecordUnits final : public UnitSource {
public:
    explicit RecordUnits(bool video) : m_video(video) {}
    RecordFile records;

    bool next(VideoAccessUnit& unit) override
    {
        if (!records.isOpen())
            return false;
        if (m_video)
            return records.read(unit);
        AudioAccessUnit audio;
        if (!records.read(audio))
            return false;
        unit = VideoAccessUnit();
        unit.length = audio.length;
        unit.pts = audio.pts;
        return true;
    }

private:
    bool m_video;
};

} // namespace

struct SystemStreamWriter::State {
    State(const MuxFormat& streamFormat, RunCounters& runCounters, StageReporter& streamReporter)
        : format(streamFormat), closingFormat(leavingRoomForTheEndCode(streamFormat)),
          counters(runCounters), reporter(streamReporter), video(true, format.videoBufferBytes()),
          audio(false, format.audioBufferBytes)
    {
        video.header.streamId = kVideoStreamId;
        video.header.bufferField = true;
        video.header.bufferScale = 1;
        video.header.bufferSize = std::uint16_t(format.videoBufferKb);
        audio.header.streamId = kAudioStreamId;
        audio.header.bufferField = true;
        audio.header.bufferScale = 0;
        audio.header.bufferSize = std::uint16_t(format.audioBufferBytes / 128);
    }

    const MuxFormat format;
    const MuxFormat closingFormat;
    RunCounters& counters;
    StageReporter& reporter;
    StreamState video;
    StreamState audio;
    std::FILE* target = nullptr;
    std::string shownPath;
    double rate = 0;
    SystemStreamResult result;
    Sector sector;
    std::uint64_t bytesOutput = 0;
    bool writeFailed = false;
    bool endCodeWritten = false;

    void writeBytes(const std::uint8_t* bytes, std::size_t size)
    {
        if (!writeFailed && target && std::fwrite(bytes, 1, size, target) != size) {
            writeFailed = true;
            reporter.messageBox(reporter.format("Could not write \"%s\": %s.\r\n",
                                                shownPath.c_str(), std::strerror(errno)));
            reporter.ReportFailure();
        }
    }
};

SystemStreamWriter::SystemStreamWriter(const MuxFormat& format, RunCounters& counters,
                                       StageReporter& reporter)
    : m(std::make_unique<State>(format, counters, reporter))
{
}

SystemStreamWriter::~SystemStreamWriter()
{
    if (m->target)
        std::fclose(m->target);
}

void SystemStreamWriter::setVideo(UnitSource* units, int dataFd, std::uint64_t length)
{
    m->video.units = units;
    m->video.data = dataFd;
    m->video.length = length;
}

void SystemStreamWriter::setAudio(UnitSource* units, int dataFd, std::uint64_t length)
{
    m->audio.units = units;
    m->audio.data = dataFd;
    m->audio.length = length;
}

void SystemStreamWriter::setVideoLength(std::uint64_t length)
{
    m->video.length = length;
}

std::uint64_t SystemStreamWriter::videoBytesSent() const
{
    return m->video.sent;
}

std::uint32_t SystemStreamWriter::muxRate() const
{
    return m->result.muxRate;
}

std::uint64_t SystemStreamWriter::bytesOutput() const
{
    return m->bytesOutput;
}

bool SystemStreamWriter::flush()
{
    return m->target && std::fflush(m->target) == 0;
}

void SystemStreamWriter::begin(std::FILE* target, std::uint32_t muxRate,
                               const std::string& shownPath)
{
    State& w = *m;
    w.target = target;
    w.shownPath = shownPath;
    w.audio.readRecord();
    w.video.readRecord();

    w.result.muxRate = muxRate;
    // Every time below is on the clock the packs are delivered at.
    w.rate = w.format.clockBytesPerSecond(muxRate);
    const std::uint32_t pds = w.format.packetDataSize;
    const double startupSectors =
        double((w.audio.remaining + pds - 1) / pds + (w.video.remaining + pds - 1) / pds + 8);
    w.result.startupDelayTicks = startupSectors * w.format.sectorSize / w.rate * kTicksPerSecond;
    const TimeStamp delay = TimeStamp::fromTicks(w.result.startupDelayTicks);
    for (StreamState* s : {&w.audio, &w.video}) {
        s->delay = delay;
        if (s->remaining != 0) {
            s->dts = s->dts + delay;
            s->pts = s->pts + delay;
            s->unitStart = true;
        }
    }
}

bool SystemStreamWriter::more() const
{
    return std::uint64_t(m->audio.remaining) + m->video.remaining > 0 && !m->writeFailed &&
           !m->endCodeWritten;
}

void SystemStreamWriter::writeSector()
{
    State& w = *m;
    StreamState& video = w.video;
    StreamState& audio = w.audio;
    const MuxFormat& format = w.format;
    const double rate = w.rate;
    const std::uint32_t pds = format.packetDataSize;
    const std::uint64_t bytesOutput = w.bytesOutput;
    Sector& sector = w.sector;

    // A packet is not sent more than a second before its unit is decoded
    // while the other stream has data that is due sooner: a player probing
    // the start of the file must meet both streams. A unit too large to
    // arrive in the last half second before its time is still sent as early
    // as it needs; when both streams are that early (a start-up delay above a
    // second at low rates), the usual choice applies.
    constexpr double kMaxLead = kTicksPerSecond;
    auto early = [&](const StreamState& s, TimeStamp scr, TimeStamp ready) {
        const double due = double(s.dts.value());
        return s.remaining != 0 && due > double(scr.value()) + kMaxLead &&
               due > double(ready.value()) + kMaxLead / 2;
    };

    const TimeStamp scr = TimeStamp::fromTicks(double(bytesOutput + 9) * kTicksPerSecond / rate);
    const TimeStamp audioReady = TimeStamp::fromTicks(readyTime(bytesOutput, audio, format, rate));
    const TimeStamp videoReady = TimeStamp::fromTicks(readyTime(bytesOutput, video, format, rate));
    video.buffer.cleanBuffer(scr);
    audio.buffer.cleanBuffer(scr);

    const bool videoEarly = early(video, scr, videoReady);
    const bool audioEarly = early(audio, scr, audioReady);
    const bool holdVideo = videoEarly && audio.remaining != 0 && !audioEarly;
    const bool holdAudio = audioEarly && video.remaining != 0 && !videoEarly;
    const bool videoRoom = video.buffer.bufferSpace() >= pds && video.remaining > 0 && !holdVideo;
    const bool audioRoom = audio.buffer.bufferSpace() >= pds && audio.remaining > 0 && !holdAudio;
    const bool audioInTime = audio.remaining == 0 || audio.pts >= audioReady;
    const bool videoInTime = video.remaining == 0 || video.dts >= videoReady;

    // A timeout names the late stream: the one sent although it is late,
    // or, when the one sent is in time, the late one that had no room.
    auto countTimeout = [&](const StreamState& late) {
        countMuxStatus(int(late.video ? MuxStatus::VideoTimedOut : MuxStatus::AudioTimedOut),
                       w.counters, w.reporter);
    };
    StreamState* chosen = nullptr;
    if (videoRoom && audioInTime) {
        chosen = &video;
    } else if (audioRoom && videoInTime) {
        chosen = &audio;
    } else if (audioRoom) {
        countTimeout(audioInTime ? video : audio);
        chosen = &audio;
    } else if (videoRoom) {
        countTimeout(videoInTime ? audio : video);
        chosen = &video;
    }

    const bool firstPack = bytesOutput == 0;
    if (chosen) {
        // The stream's last packet, with the other stream done: it leaves
        // room for the end code when the format puts it inside.
        const StreamState& other = chosen == &video ? audio : video;
        const bool closing = format.endCodeInLastSector && other.remaining == 0 &&
                             chosen->length - std::min(chosen->sent, chosen->length) <=
                                 leastCapacity(w.closingFormat, *chosen, firstPack);
        if (!buildStreamSector(sector, *chosen, closing ? w.closingFormat : format, firstPack, scr,
                               w.result.muxRate))
            return; // that stream is exhausted; the next call chooses again
        if (closing) {
            appendEndCode(sector);
            w.endCodeWritten = true;
        }
        (chosen->video ? w.result.videoSectors : w.result.audioSectors) += 1;
    } else {
        completeSector(sector, format, scr, w.result.muxRate, PacketHeader{}, kMaxSectorSize, true,
                       firstPack);
        w.result.paddingSectors += 1;
    }
    w.writeBytes(sector.bytes.data(), sector.length);
    w.bytesOutput += sector.length;
}

SystemStreamResult SystemStreamWriter::finish()
{
    State& w = *m;
    Sector& sector = w.sector;
    if (!w.endCodeWritten && w.format.endCodeInLastSector) {
        // The last packet left no room: one more sector of padding ends it.
        const TimeStamp scr =
            TimeStamp::fromTicks(double(w.bytesOutput + 9) * kTicksPerSecond / w.rate);
        completeSector(sector, w.closingFormat, scr, w.result.muxRate, PacketHeader{},
                       kMaxSectorSize, true, w.bytesOutput == 0);
        appendEndCode(sector);
        w.result.paddingSectors += 1;
        w.writeBytes(sector.bytes.data(), sector.length);
        w.bytesOutput += sector.length;
    } else if (!w.endCodeWritten) {
        w.writeBytes(kEndCode, sizeof kEndCode);
        w.bytesOutput += sizeof kEndCode;
    }
    if (w.target && std::fclose(w.target) != 0 && !w.writeFailed) {
        w.writeFailed = true;
        w.reporter.messageBox(w.reporter.format("Could not write \"%s\": %s.\r\n",
                                                w.shownPath.c_str(), std::strerror(errno)));
        w.reporter.ReportFailure();
    }
    w.target = nullptr;
    w.result.bytesWritten = w.bytesOutput;
    w.result.written = !w.writeFailed;
    return w.result;
}

SystemStreamResult writeSystemStream(const SystemStreamInputs& inputs,
                                     const std::string& targetPath, const MuxFormat& format,
                                     RunCounters& counters, StageReporter& reporter)
{
    using FilePtr = std::unique_ptr<std::FILE, int (*)(std::FILE*)>;
    RecordUnits videoUnits(true);
    RecordUnits audioUnits(false);
    FilePtr videoData(nullptr, &std::fclose);
    FilePtr audioData(nullptr, &std::fclose);

    // Open everything to be read before the target, so that a failure leaves
    // no file behind.
    auto openStream = [&](FilePtr& data, RecordUnits& units, bool present, const std::string& path,
                          const std::string& recordsPath) {
        if (!present)
            return true;
        data.reset(openStageFileForReading(inputs.files, path));
        if (!data || !units.records.openRead(recordsPath, inputs.files)) {
            reporter.messageBox(reporter.format("Could not find \"%s\".\r\n",
                                                data ? recordsPath.c_str() : path.c_str()));
            reporter.ReportFailure();
            return false;
        }
        return true;
    };
    if (!openStream(audioData, audioUnits, inputs.audioPresent, inputs.audioPath,
                    inputs.audioRecordsPath) ||
        !openStream(videoData, videoUnits, inputs.videoPresent, inputs.videoPath,
                    inputs.videoRecordsPath))
        return SystemStreamResult();

    const std::string& shownPath = inputs.shownPath.empty() ? targetPath : inputs.shownPath;
    std::FILE* target = openStageFileForWriting(inputs.files, targetPath);
    if (!target) {
        reporter.messageBox(reporter.format("Could not create \"%s\".\r\n", shownPath.c_str()));
        reporter.ReportFailure();
        return SystemStreamResult();
    }

    SystemStreamWriter writer(format, counters, reporter);
    if (inputs.audioPresent)
        writer.setAudio(&audioUnits, ::fileno(audioData.get()), inputs.audio.streamLength);
    if (inputs.videoPresent)
        writer.setVideo(&videoUnits, ::fileno(videoData.get()), inputs.video.streamLength);
    writer.begin(target,
                 computeMuxRate(inputs.video, inputs.videoPresent, inputs.audio,
                                inputs.audioPresent, format),
                 shownPath);
    while (writer.more()) {
        // A stopped run keeps nothing of the target: no use writing on.
        if (reporter.owner() && reporter.owner()->stopRequested)
            break;
        writer.writeSector();
    }
    return writer.finish();
}

} // namespace kestrel

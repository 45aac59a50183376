// SPDX-License-Identifier: GPL-2.0-or-later
#include "mux/stream_scan.h"

#include "pipeline/frame_rate_match.h"
#include "pipeline/output_file.h"

#include <algorithm>
#include <cmath>

namespace kestrel {

namespace {

constexpr std::int32_t kScanBufferSize = 4096;
constexpr std::uint32_t kStartCodePrefix = 0x000001;
// The whole 32-bit code, compared with the first four bytes of the file; the codes below are only
// the 8 bits that follow a 24-bit prefix.
constexpr std::uint32_t kSequenceHeaderCode = 0x000001B3;
constexpr std::uint32_t kPictureStart = 0x00;
constexpr std::uint32_t kSequenceHeader = 0xB3;
constexpr std::uint32_t kSequenceEnd = 0xB7;
constexpr std::uint32_t kGroupStart = 0xB8;
constexpr std::uint32_t kAudioSync = 0xFFF;
constexpr double kTicksPerSecond = 90000.0;

// Rows by the header's layer field: 1 Layer III, 2 Layer II, 3 Layer I.
constexpr std::uint32_t kAudioBitRates[4][16] = {
    {},
    {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 0},
    {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384, 0},
    {0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448, 0},
};
constexpr std::uint32_t kAudioSamplingRates[4] = {44100, 48000, 32000, 0};

} // namespace

std::uint32_t audioBitRateKbps(std::uint32_t layerField, std::uint32_t index)
{
    return layerField < 4 && index < 16 ? kAudioBitRates[layerField][index] : 0;
}

std::uint32_t audioSamplingRateHz(std::uint32_t code)
{
    return code < 4 ? kAudioSamplingRates[code] : 0;
}

namespace {

int percentAt(std::int64_t bitPosition, std::uint64_t fileLength)
{
    if (fileLength == 0)
        return 0;
    double percent = double(bitPosition) / 8.0 / double(fileLength) * 100.0;
    return int(std::clamp(percent, 0.0, 100.0));
}

int percentAt(const BitStreamReader& stream, std::uint64_t fileLength)
{
    return percentAt(stream.bitPosition(), fileLength);
}

// The two frame lengths (without and with padding) of the header's layer,
// bit rate and sampling frequency, in whole bytes: 144 * 224 / 48 must give
// 672, not 671.999...
void setFrameSizes(AudioStreamInfo& info)
{
    const std::uint64_t bitRate = audioBitRateKbps(info.layer, info.bitRateIndex) * 1000ull;
    const std::uint32_t frequencyHz = audioSamplingRateHz(info.samplingFrequency);
    if (info.layer == 3) { // Layer I: slots of 4 bytes
        info.frameSize[0] = std::uint32_t(12 * bitRate / frequencyHz) * 4;
        info.frameSize[1] = info.frameSize[0] + 4;
    } else {
        info.frameSize[0] = std::uint32_t(144 * bitRate / frequencyHz);
        info.frameSize[1] = info.frameSize[0] + 1;
    }
}

} // namespace

int StreamScanner::percent(const BitStreamReader& stream, std::uint64_t fileLength) const
{
    return percentAt(stream, fileLength);
}

void StreamScanner::reportRecordWriteFailure()
{
    if (m_recordWriteFailed)
        return;
    m_recordWriteFailed = true;
    m_reporter.messageBox("Could not write the multiplexer's scratch file.\r\n");
    m_reporter.ReportFailure();
}

void StreamScanner::writeRecord(RecordFile& records, const VideoAccessUnit& unit)
{
    if (!m_dropRecords && !records.write(unit))
        reportRecordWriteFailure();
}

void StreamScanner::writeRecord(RecordFile& records, const AudioAccessUnit& unit)
{
    if (!m_dropRecords && !records.write(unit))
        reportRecordWriteFailure();
}

void StreamScanner::expectMarkerBit(BitStreamReader& stream, std::uint32_t value)
{
    if (stream.getBit() == value)
        return;
    m_faultFound = true;
    // The "l" after the number is part of the message as users know it.
    m_reporter.messageBox(m_reporter.format(
        "\r\nError in MPEG stream at offset (bits) %llul: supposed marker bit not found.\r\n",
        static_cast<unsigned long long>(stream.bitPosition())));
    m_reporter.ReportFailure();
}

void StreamScanner::scanVideo(const std::string& videoPath, RecordFile& records,
                              VideoStreamInfo& info, StartupDelay& delay, std::uint64_t fileLength)
{
    m_reporter.ReportLog("scanning Video stream\r");
    BitStreamReader stream(&m_reporter);
    if (!stream.openRead(videoPath, kScanBufferSize, m_files))
        return;
    scanVideoStream(stream, &records, nullptr, info, delay, fileLength);
    stream.closeRead();
}

void StreamScanner::scanVideo(BitStreamReader& stream, VideoScan& scan,
                              const std::function<void(const VideoScan&)>& onUnit)
{
    m_faultFound = false;
    scanVideoStream(stream, nullptr, &scan, scan.info, scan.delay, 0, onUnit ? &onUnit : nullptr);
    scan.faulty = m_faultFound;
}

void StreamScanner::writeVideoScan(const VideoScan& scan, RecordFile& records,
                                   VideoStreamInfo& info, StartupDelay& delay,
                                   std::uint64_t fileLength)
{
    m_reporter.ReportLog("scanning Video stream\r");
    info = scan.info;
    delay = scan.delay;
    for (const VideoAccessUnit& unit : scan.units)
        writeRecord(records, unit);
    int percentShown = 0;
    for (std::size_t n = 0; n < scan.picturePositions.size(); ++n) {
        const int percentNow = percentAt(scan.picturePositions[n], fileLength);
        if (percentNow > percentShown && !m_reporter.stopSignalled()) {
            m_reporter.setProgress(percentNow);
            m_reporter.ReportStatus(
                m_reporter.format("Got %d picture headers. %2d%%", int(n + 1), percentNow));
            m_reporter.pump();
            percentShown = percentNow;
        }
    }
    m_reporter.setProgress(0);
}

void StreamScanner::scanVideoStream(BitStreamReader& stream, RecordFile* records, VideoScan* ahead,
                                    VideoStreamInfo& info, StartupDelay& delay,
                                    std::uint64_t fileLength,
                                    const std::function<void(const VideoScan&)>* onUnit)
{
    const auto record = [&](const VideoAccessUnit& unit) {
        if (ahead) {
            ahead->units.push_back(unit);
            if (onUnit)
                (*onUnit)(*ahead);
        } else {
            writeRecord(*records, unit);
        }
    };
    if (stream.getBits(32) == kSequenceHeaderCode) {
        info.sequenceHeaders += 1;
        info.horizontalSize = stream.getBits(12);
        info.verticalSize = stream.getBits(12);
        info.aspectRatio = stream.getBits(4);
        info.pictureRate = stream.getBits(4);
        info.bitRate = stream.getBits(18);
        expectMarkerBit(stream, 1);
        info.vbvBufferSize = stream.getBits(10);
        info.constrainedParameters = stream.getBits(1);
    } else {
        m_faultFound = true;
        m_reporter.messageBox("Invalid MPEG Video stream header.\r\n", BoxIcon::None);
        m_reporter.ReportFailure();
        info.pictureRate = 0;
    }

    double rate = frameRateValue(int(info.pictureRate));
    const double secondsPerFrame = rate > 0.0 ? 1.0 / rate : 1.0 / 25.0;

    VideoAccessUnit unit; // type 0: no picture seen yet
    std::int64_t offset = 0;
    std::uint32_t decodingOrder = 0;
    std::uint32_t groupOrder = 0;
    int percentShown = 0;
    std::uint64_t sizeByType[4] = {};

    while (stream.seekSync(kStartCodePrefix, 24) && !stream.endOfStream()) {
        std::uint32_t code = stream.getBits(8);
        if (stream.endOfStream())
            break; // a prefix cut off by the end of the file is not a start code
        const std::int64_t position = stream.bitPosition();
        switch (code) {
        case kPictureStart: {
            if (unit.type != 0) {
                unit.length = std::uint32_t((position - 32 - offset) / 8);
                offset = position - 32;
                record(unit);
                if (unit.type >= 1 && unit.type <= 4)
                    sizeByType[unit.type - 1] += unit.length;
            }
            std::uint32_t temporalReference = stream.getBits(10);
            unit.type = stream.getBits(3);
            double dts = double(decodingOrder) * secondsPerFrame * kTicksPerSecond;
            double pts =
                (double(temporalReference) - double(groupOrder) + 1.0 + double(decodingOrder)) *
                secondsPerFrame * kTicksPerSecond;
            pts = std::max(pts, 0.0); // a broken temporal reference must not go negative
            delay.include(pts);
            unit.dts = TimeStamp::fromTicks(dts);
            unit.pts = TimeStamp::fromTicks(pts);
            decodingOrder += 1;
            groupOrder += 1;
            if (ahead) {
                // A later picture's temporal reference is at least 0, and
                // its group starts no earlier than this one.
                ahead->ptsFloor = (double(decodingOrder) - double(groupOrder) + 1.0) *
                                  secondsPerFrame * kTicksPerSecond;
            }
            if (unit.type >= 1 && unit.type <= 4)
                info.picturesByType[unit.type - 1] += 1;
            info.pictures += 1;

            if (ahead) {
                ahead->picturePositions.push_back(stream.bitPosition());
                break;
            }
            int percentNow = percent(stream, fileLength);
            if (percentNow > percentShown && !m_reporter.stopSignalled()) {
                m_reporter.setProgress(percentNow);
                m_reporter.ReportStatus(m_reporter.format("Got %d picture headers. %2d%%",
                                                          int(info.pictures), percentNow));
                m_reporter.pump();
                percentShown = percentNow;
            }
            break;
        }
        case kSequenceHeader:
            info.sequenceHeaders += 1;
            break;
        case kSequenceEnd:
            // The unit takes the end code. Once written it is done with, so a
            // picture of a following sequence does not record it again.
            if (unit.type != 0) {
                unit.length = std::uint32_t((position - offset) / 8);
                record(unit);
                if (unit.type >= 1 && unit.type <= 4)
                    sizeByType[unit.type - 1] += unit.length;
                offset = position;
                unit = VideoAccessUnit();
            }
            info.sequenceEnds += 1;
            break;
        case kGroupStart:
            info.groups += 1;
            groupOrder = 0;
            if (ahead) {
                ahead->ptsFloor = (double(decodingOrder) + 1.0) * secondsPerFrame * kTicksPerSecond;
            }
            break;
        default:
            break;
        }
    }

    if (!ahead)
        m_reporter.setProgress(0);
    info.streamLength = std::uint64_t(offset / 8);
    for (int t = 0; t < 4; ++t) {
        if (info.picturesByType[t] != 0)
            info.averageSizeByType[t] = std::uint32_t(sizeByType[t] / info.picturesByType[t]);
    }
    if (info.pictures != 0 && secondsPerFrame > 0.0) {
        double unitsOf10k =
            double(info.streamLength) / double(info.pictures) / secondsPerFrame / 1250.0;
        info.computedBitRate = std::uint32_t(std::ceil(unitsOf10k)) * 25;
    }
}

void StreamScanner::scanAudio(const std::string& audioPath, RecordFile& records,
                              AudioStreamInfo& info, const StartupDelay& delay,
                              std::uint64_t fileLength)
{
    m_reporter.ReportLog("scanning Audio stream\r");
    BitStreamReader stream(&m_reporter);
    if (!stream.openRead(audioPath, kScanBufferSize, m_files))
        return;

    bool valid = stream.getBits(12) == kAudioSync;
    std::uint32_t padding = 0;
    if (valid) {
        expectMarkerBit(stream, 1);
        info.frameHeaders += 1;
        info.layer = stream.getBits(2);
        info.protection = stream.getBits(1);
        info.bitRateIndex = stream.getBits(4);
        info.samplingFrequency = stream.getBits(2);
        padding = stream.getBits(1);
        stream.getBits(1); // private bit
        info.mode = stream.getBits(2);
        info.modeExtension = stream.getBits(2);
        info.copyright = stream.getBits(1);
        info.original = stream.getBits(1);
        info.emphasis = stream.getBits(2);
        // Free format, reserved codes and a cut-off header give no frame size;
        // they are as unusable as a missing sync word.
        valid = !stream.endOfStream() && info.layer != 0 &&
                audioBitRateKbps(info.layer, info.bitRateIndex) != 0 &&
                audioSamplingRateHz(info.samplingFrequency) != 0;
    }
    if (!valid) {
        m_reporter.messageBox("Invalid MPEG Audio stream header.\r\n", BoxIcon::None);
        m_reporter.ReportFailure();
        // Without a frame size the frames cannot be found; nothing is recorded.
        info.streamLength = 0;
        stream.closeRead();
        return;
    }

    const bool layerOne = info.layer == 3;
    const std::uint32_t frequencyHz = audioSamplingRateHz(info.samplingFrequency);
    setFrameSizes(info);
    const double samplesPerFrame = layerOne ? 384.0 : 1152.0;
    const double frequencyKHz = frequencyHz / 1000.0;
    const double offset = delay.audioOffset();

    AudioAccessUnit unit;
    unit.length = info.frameSize[padding];
    unit.pts = TimeStamp::fromTicks(offset);
    writeRecord(records, unit);
    info.framesByPadding[padding] += 1;

    int percentShown = 0;
    std::int64_t end = 0;
    for (std::uint32_t n = 1;; ++n) {
        // Skip the rest of the previous frame, a word at a time.
        std::uint32_t rest = unit.length - 4;
        if (rest % 4 != 0)
            stream.getBits(int(8 * (rest % 4)));
        for (std::uint32_t i = 0; i < rest / 4 && !stream.endOfStream(); ++i)
            stream.getBits(32);
        end = stream.bitPosition();
        if (stream.endOfStream()) {
            // The last frame is cut off: the file ends inside it.
            end = std::int64_t(fileLength) * 8;
            break;
        }
        if (stream.getBits(12) != kAudioSync || stream.endOfStream())
            break;
        expectMarkerBit(stream, 1);
        info.frameHeaders += 1;
        int percentNow = percent(stream, fileLength);
        if (percentNow > percentShown) {
            if (m_reporter.stopSignalled())
                break;
            m_reporter.setProgress(percentNow);
            m_reporter.ReportStatus(m_reporter.format("Got %d frame headers. %2d%%",
                                                      int(info.frameHeaders), percentNow));
            m_reporter.pump();
            percentShown = percentNow;
        }
        stream.getBits(9); // layer, protection, bit-rate index, frequency
        padding = stream.getBits(1);
        unit.length = info.frameSize[padding];
        unit.pts = TimeStamp::fromTicks(double(n) * samplesPerFrame / frequencyKHz * 90.0 + offset);
        writeRecord(records, unit);
        info.framesByPadding[padding] += 1;
        stream.getBits(9); // private bit, mode, mode extension, copyright, original, emphasis
        if (stream.endOfStream())
            break;
    }

    m_reporter.setProgress(0);
    info.streamLength = std::uint64_t(end / 8);
    stream.closeRead();
}

bool prescanAudioStream(const std::string& audioPath, const StageFiles* files, AudioScan& scan)
{
    scan = AudioScan();
    // The length as the multiplexer measures it, for the progress shown.
    std::uint64_t fileLength = 0;
    {
        std::FILE* file = openStageFileForReading(files, audioPath);
        if (!file)
            return false;
        if (std::fseek(file, 0, SEEK_END) == 0) {
            const long length = std::ftell(file);
            fileLength = length > 0 ? std::uint64_t(length) : 0;
        }
        std::fclose(file);
    }
    BitStreamReader stream;
    if (!stream.openRead(audioPath, kScanBufferSize, files))
        return false;

    AudioStreamInfo& info = scan.info;
    if (stream.getBits(12) != kAudioSync || stream.getBit() != 1)
        return false;
    info.frameHeaders += 1;
    info.layer = stream.getBits(2);
    info.protection = stream.getBits(1);
    info.bitRateIndex = stream.getBits(4);
    info.samplingFrequency = stream.getBits(2);
    std::uint32_t padding = stream.getBits(1);
    stream.getBits(1); // private bit
    info.mode = stream.getBits(2);
    info.modeExtension = stream.getBits(2);
    info.copyright = stream.getBits(1);
    info.original = stream.getBits(1);
    info.emphasis = stream.getBits(2);
    if (stream.endOfStream() || info.layer == 0 ||
        audioBitRateKbps(info.layer, info.bitRateIndex) == 0 ||
        audioSamplingRateHz(info.samplingFrequency) == 0)
        return false;

    setFrameSizes(info);
    scan.padding.push_back(std::uint8_t(padding));
    info.framesByPadding[padding] += 1;

    std::uint32_t length = info.frameSize[padding];
    int percentShown = 0;
    std::int64_t end = 0;
    for (std::uint32_t n = 1;; ++n) {
        std::uint32_t rest = length - 4;
        if (rest % 4 != 0)
            stream.getBits(int(8 * (rest % 4)));
        for (std::uint32_t i = 0; i < rest / 4 && !stream.endOfStream(); ++i)
            stream.getBits(32);
        end = stream.bitPosition();
        if (stream.endOfStream()) {
            end = std::int64_t(fileLength) * 8;
            break;
        }
        if (stream.getBits(12) != kAudioSync || stream.endOfStream())
            break;
        if (stream.getBit() != 1)
            return false; // a fault the multiplexer reports where it finds it
        info.frameHeaders += 1;
        const int percentNow = percentAt(stream, fileLength);
        if (percentNow > percentShown) {
            AudioScan::Step step;
            step.frame = n;
            step.frameHeaders = info.frameHeaders;
            step.framesByPadding[0] = info.framesByPadding[0];
            step.framesByPadding[1] = info.framesByPadding[1];
            step.end = end;
            step.percent = percentNow;
            scan.steps.push_back(step);
            percentShown = percentNow;
        }
        stream.getBits(9); // layer, protection, bit-rate index, frequency
        padding = stream.getBits(1);
        length = info.frameSize[padding];
        scan.padding.push_back(std::uint8_t(padding));
        info.framesByPadding[padding] += 1;
        stream.getBits(9); // private bit, mode, mode extension, copyright, original, emphasis
        if (stream.endOfStream())
            break;
    }
    info.streamLength = std::uint64_t(end / 8);
    stream.closeRead();
    scan.path = audioPath;
    scan.fileLength = fileLength;
    return true;
}

void StreamScanner::writeAudioScan(const AudioScan& scan, RecordFile& records,
                                   AudioStreamInfo& info, const StartupDelay& delay)
{
    m_reporter.ReportLog("scanning Audio stream\r");
    info = scan.info;
    const double samplesPerFrame = info.layer == 3 ? 384.0 : 1152.0;
    const double frequencyKHz = audioSamplingRateHz(info.samplingFrequency) / 1000.0;
    const double offset = delay.audioOffset();
    std::size_t next = 0;
    for (std::uint32_t n = 0; n < scan.padding.size(); ++n) {
        if (next < scan.steps.size() && scan.steps[next].frame == n) {
            const AudioScan::Step& step = scan.steps[next++];
            if (m_reporter.stopSignalled()) {
                // Where the scan stops, as if it had just read so far.
                info.frameHeaders = step.frameHeaders;
                info.framesByPadding[0] = step.framesByPadding[0];
                info.framesByPadding[1] = step.framesByPadding[1];
                info.streamLength = std::uint64_t(step.end / 8);
                break;
            }
            m_reporter.setProgress(step.percent);
            m_reporter.ReportStatus(m_reporter.format("Got %d frame headers. %2d%%",
                                                      int(step.frameHeaders), step.percent));
            m_reporter.pump();
        }
        AudioAccessUnit unit;
        unit.length = info.frameSize[scan.padding[n]];
        unit.pts =
            n == 0
                ? TimeStamp::fromTicks(offset)
                : TimeStamp::fromTicks(double(n) * samplesPerFrame / frequencyKHz * 90.0 + offset);
        writeRecord(records, unit);
    }
    m_reporter.setProgress(0);
}

} // namespace kestrel

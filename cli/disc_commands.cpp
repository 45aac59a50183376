// SPDX-License-Identifier: GPL-2.0-or-later
#include "cli/disc_commands.h"

#include "cli/json_output.h"
#include "disc/disc_capacity.h"
#include "disc/disc_image.h"
#include "disc/disc_plan.h"
#include "disc/stream_check.h"
#include "jobs/path_names.h"
#include "jobs/shared_job_list.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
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
    json out{
        {"path", validUtf8(c.path)}, {"clean", c.clean()},   {"verdict", validUtf8(c.verdict())},
        {"kind", kindName(c.kind)},  {"videoCd", c.videoCd}, {"notVideoCd", c.notVideoCdReasons},
        {"problems", c.problems},    {"notes", c.notes},     {"fileBytes", c.fileBytes}};
    if (c.kind != StreamKind::SystemStream)
        return out;
    out["system"] =
        json{{"syntaxError", c.syntaxError.empty() ? json(nullptr) : json(c.syntaxError)},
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

namespace kestrel::cli {

namespace {

std::string jobListFile(const CommonOptions& common)
{
    return common.jobList.empty() ? defaultJobListPath() : common.jobList;
}

bool isStreamFile(const std::string& item)
{
    std::error_code ec;
    return std::filesystem::is_regular_file(item, ec);
}

// One track of the disc to be, with where it comes from.
struct PlannedTrack {
    std::string file;                  // the stream (may not exist yet)
    std::string shownName;             // for messages
    std::optional<std::size_t> jobRow; // when it comes from a job
    std::uint64_t sectors = 0;
};

// "NAME.bin"/"NAME.cue" of an image name given with or without either ending.
std::string imageStem(const std::string& output)
{
    const std::filesystem::path path(output);
    const std::string ext = path.extension().string();
    if (ext == ".bin" || ext == ".cue")
        return (path.parent_path() / path.stem()).string();
    return output;
}

int makeOneImage(const std::vector<PlannedTrack>& tracks, const std::string& stem,
                 const DiscOptions& options, const CommonOptions& common)
{
    DiscImageRequest request;
    for (const PlannedTrack& t : tracks)
        request.tracks.push_back(t.file);
    request.binPath = stem + ".bin";
    request.cuePath = stem + ".cue";
    request.videoCd11 = options.videoCd11;
    request.label = options.label;
    request.replace = common.yes;
    const DiscImageResult made = makeDiscImage(request);
    for (const std::string& warning : made.warnings)
        printMessage("vcdimager: " + warning);
    if (!made.ok) {
        printMessage(made.message);
        return made.refused ? kExitRefused : kExitStageFailed;
    }
    const DiscInfo info = readDiscImage(request.cuePath);
    if (!common.informs())
        return kExitDone;
    std::cout << "made " << request.binPath << " and " << request.cuePath << " ("
              << discMinutesText(made.sectors) << ", "
              << (options.videoCd11 ? "VCD 1.1" : "VCD 2.0") << ", label "
              << *volumeLabel(options.label, nullptr) << ")\n";
    if (!info.ok) {
        printMessage(info.message);
        return kExitDone;
    }
    std::cout << "vcd-info: " << info.format << ", " << info.tracks.size() << " track"
              << (info.tracks.size() == 1 ? "" : "s") << '\n';
    for (std::size_t i = 0; i < info.tracks.size(); ++i) {
        char line[64];
        std::snprintf(line, sizeof line, "  track %d: %.1f s", info.tracks[i].number,
                      info.tracks[i].seconds);
        std::cout << line << (i < tracks.size() ? "  " + tracks[i].shownName : std::string())
                  << '\n';
    }
    return kExitDone;
}

} // namespace

double splitSecondsFor(const SplitChoices& split, const JobSettings& settings)
{
    if (!split.any())
        return 0;
    if (settings.videoOnly) {
        printMessage("a video-only stream is not split; the split options go with sound");
        return -1;
    }
    if (split.seconds)
        return *split.seconds;
    if (split.megabytes) {
        const double bytesPerSecond = settings.videoCdFormat
                                          ? double(kDiscSectorsPerSecond) * kVideoCdSectorBytes
                                          : std::max(1, settings.videoKbps) * 1000.0 / 8.0;
        return *split.megabytes * 1048576.0 / bytesPerSecond;
    }
    std::string error;
    const auto capacity = parseDiscCapacity(split.capacity, &error);
    if (!capacity) {
        printMessage(error);
        return -1;
    }
    if (settings.videoCdFormat != 1) {
        printMessage("--split-at-disc goes with Video CD jobs (--profile vcd)");
        return -1;
    }
    // A disc of one track, less a second for the encoder's and the
    // multiplexer's rounding.
    const std::uint64_t room =
        capacity->sectors - imageSectors({0}) - trackSectorsForSeconds(0) - kDiscSectorsPerSecond;
    return double(room) / kDiscSectorsPerSecond;
}

int runDisc(const DiscOptions& options, const CommonOptions& common)
{
    std::string error;
    const auto capacity = parseDiscCapacity(options.capacity, &error);
    if (!capacity) {
        printMessage(error);
        return kExitUsage;
    }
    if (!volumeLabel(options.label, &error)) {
        printMessage(error);
        return kExitUsage;
    }
    if (!findProgram("vcdimager")) {
        printMessage(imagerMissingMessage());
        return kExitRefused;
    }

    // The tracks, in the order given: files as they are, jobs by their
    // streams (or their source's length while not converted).
    SharedJobList shared(jobListFile(common));
    bool listLoaded = false;
    auto list = [&]() -> const JobList& {
        if (!listLoaded) {
            shared.load();
            listLoaded = true;
        }
        return shared.list();
    };
    std::vector<std::string> items = options.items;
    if (items.empty()) {
        for (std::size_t i = 0; i < list().size(); ++i) {
            const ConversionJob& job = list().at(i);
            if (job.settings.videoCdFormat == 1 && job.status.view() != "Skip")
                items.push_back(std::to_string(i + 1));
        }
        if (items.empty()) {
            printMessage("the job list holds no Video CD job; name .mpg files or jobs");
            return kExitUsage;
        }
    }
    std::vector<PlannedTrack> tracks;
    bool split = false;
    for (const std::string& item : items) {
        const bool looksLikeJob = !isStreamFile(item);
        if (!looksLikeJob) {
            PlannedTrack t;
            t.file = item;
            t.shownName = item;
            std::error_code ec;
            t.sectors = trackSectorsForBytes(std::filesystem::file_size(item, ec));
            tracks.push_back(t);
            continue;
        }
        const auto row = findJobRow(list(), item);
        if (!row)
            return kExitUsage;
        const ConversionJob& job = list().at(*row);
        if (job.settings.videoCdFormat != 1) {
            printMessage("job " + std::to_string(*row + 1) + " (" + std::string(job.name.view()) +
                         ") is not a Video CD job: its profile must be Video CD "
                         "('kestrel jobs edit " +
                         std::to_string(*row + 1) + " --profile vcd')");
            return kExitRefused;
        }
        const std::vector<std::string> files = jobStreamFiles(job);
        const std::vector<std::uint64_t> sectors = jobTrackSectors(job);
        if (files.size() > 1)
            split = true;
        for (std::size_t k = 0; k < sectors.size(); ++k) {
            PlannedTrack t;
            t.file = k < files.size() && job.status.view() == "Done"
                         ? files[k]
                         : std::string(job.targetPath.view());
            t.shownName = jobTrackName(*row, job, sectors.size() > 1 ? k + 1 : 0);
            t.jobRow = *row;
            t.sectors = sectors[k];
            tracks.push_back(t);
        }
    }
    if (split && tracks.size() > 1 &&
        std::any_of(tracks.begin(), tracks.end(),
                    [&](const PlannedTrack& t) { return t.jobRow != tracks.front().jobRow; })) {
        printMessage("a split job makes a disc of each part: name it alone");
        return kExitUsage;
    }

    // Whether it fits, before anything is converted.
    auto checkFits = [&](const std::vector<PlannedTrack>& planned) {
        std::vector<std::string> names;
        std::vector<std::uint64_t> sectors;
        for (const PlannedTrack& t : planned) {
            names.push_back(t.shownName);
            sectors.push_back(t.sectors);
        }
        const std::string refusal = discRefusal(names, sectors, *capacity);
        if (refusal.empty())
            return true;
        printMessage(refusal);
        return false;
    };
    if (!split && !checkFits(tracks))
        return kExitRefused;

    // Jobs not converted yet go through the run first.
    std::vector<std::size_t> converted;
    for (const PlannedTrack& t : tracks) {
        if (!t.jobRow ||
            std::find(converted.begin(), converted.end(), *t.jobRow) != converted.end())
            continue;
        const ConversionJob& job = list().at(*t.jobRow);
        if (job.status.view() == "Done" && !jobStreamFiles(job).empty())
            continue;
        if (job.status.view() == "Skip") {
            printMessage("job " + std::to_string(*t.jobRow + 1) +
                         " is skipped; 'kestrel jobs skip " + std::to_string(*t.jobRow + 1) +
                         "' puts it back to Waiting");
            return kExitRefused;
        }
        RunChoices run;
        run.job = std::string(job.targetPath.view());
        if (const int status = runJobsRun(run, common))
            return status;
        converted.push_back(*t.jobRow);
    }
    if (!converted.empty()) {
        // The streams as made: their files and exact sizes.
        shared.load();
        std::vector<PlannedTrack> made;
        for (const PlannedTrack& t : tracks) {
            if (!t.jobRow) {
                made.push_back(t);
                continue;
            }
            if (!made.empty() && made.back().jobRow == t.jobRow)
                continue;
            const ConversionJob& job = shared.list().at(*t.jobRow);
            const std::vector<std::string> files = jobStreamFiles(job);
            for (std::size_t k = 0; k < files.size(); ++k) {
                PlannedTrack m = t;
                m.file = files[k];
                if (files.size() > 1)
                    m.shownName = jobTrackName(*t.jobRow, job, k + 1);
                std::error_code ec;
                m.sectors = trackSectorsForBytes(std::filesystem::file_size(files[k], ec));
                made.push_back(m);
            }
            split = split || files.size() > 1;
        }
        tracks = made;
    }

    // Every track a Video CD stream.
    for (const PlannedTrack& t : tracks) {
        const StreamCheck check = checkStream(t.file);
        if (!check.videoCd) {
            printMessage(t.file + " is not a Video CD stream: " +
                         (check.kind != StreamKind::SystemStream ? check.verdict()
                          : check.notVideoCdReasons.empty()      ? check.verdict()
                                                            : check.notVideoCdReasons.front()));
            return kExitRefused;
        }
        if (!check.clean())
            printMessage("warning: " + t.file + ": " + check.verdict());
    }

    // By default the image is named after the first track, or after the
    // job whose parts it holds.
    std::filesystem::path first(tracks.front().file);
    if (split && tracks.front().jobRow)
        first = std::string(list().at(*tracks.front().jobRow).targetPath.view());
    const std::string stem = imageStem(options.output.empty()
                                           ? (first.parent_path() / first.stem()).string()
                                           : options.output);
    if (!split) {
        if (!checkFits(tracks))
            return kExitRefused;
        return makeOneImage(tracks, stem, options, common);
    }
    // One image per part.
    for (std::size_t k = 0; k < tracks.size(); ++k) {
        if (!checkFits({tracks[k]}))
            return kExitRefused;
        std::string partStem = stem;
        partStem += '-';
        partStem += std::to_string(k + 1);
        if (const int status = makeOneImage({tracks[k]}, partStem, options, common))
            return status;
    }
    return kExitDone;
}

} // namespace kestrel::cli

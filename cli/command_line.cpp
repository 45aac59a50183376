// SPDX-License-Identifier: GPL-2.0-or-later
#include "cli/command_line.h"

#include "cli/choice_names.h"
#include "cli/command_words.h"
#include "cli/commands.h"
#include "cli/completion.h"
#include "cli/disc_commands.h"
#include "cli/man_page.h"
#include "cli/version_info.h"
#include "jobs/job_record.h"

#include <CLI/CLI.hpp>
#include <cstdio>
#include <fcntl.h>
#include <iostream>
#include <iterator>
#include <unistd.h>
#include <vector>

namespace kestrel::cli {

namespace {

// One of the names, in any case (the value becomes the name as listed); a
// name mistyped is answered with the nearest one.
CLI::Validator choiceOf(std::vector<std::string> names, std::string what)
{
    std::string list;
    for (const std::string& name : names)
        list += (list.empty() ? "" : ", ") + name;
    return CLI::Validator(
        [names, what, list](std::string& value) -> std::string {
            std::string lower = value;
            for (char& c : lower)
                c = char(std::tolower(static_cast<unsigned char>(c)));
            for (const std::string& name : names) {
                if (name == lower) {
                    value = name;
                    return {};
                }
            }
            const std::string nearest = nearestWord(lower, names);
            return "'" + value + "' is not " + what +
                   (nearest.empty() ? "" : "; did you mean '" + nearest + "'?") + " (" + list + ")";
        },
        "");
}

// "2000", "2000k", "2000K", "2M", "1.5M" as whole kbit/s.
CLI::Validator rateInKbps()
{
    return CLI::Validator(
        [](std::string& value) -> std::string {
            char* end = nullptr;
            const double number = std::strtod(value.c_str(), &end);
            const std::string unit = end ? std::string(end) : std::string();
            double kbps = number;
            if (unit == "M" || unit == "m")
                kbps = number * 1000;
            else if (!unit.empty() && unit != "k" && unit != "K")
                return "'" + value + "' is no bit rate (2000, 2000k or 2M)";
            if (end == value.c_str() || !(kbps >= 0) || kbps > 1e7)
                return "'" + value + "' is no bit rate (2000, 2000k or 2M)";
            if (kbps != double(long(kbps)))
                return "'" + value + "' is not a whole number of kbit/s";
            if (kbps < 8 || kbps > 9999)
                return "Value " + value + " not in range [8 - 9999] kbit/s";
            value = std::to_string(long(kbps));
            return {};
        },
        "");
}

void addJobChoices(CLI::App* command, JobChoices& choices)
{
    command->add_option("-o,--output", choices.output,
                        "Target .mpg file (default: beside the source; one source only)");
    std::vector<std::string> profiles(std::begin(kProfileOptionNames),
                                      std::end(kProfileOptionNames));
    profiles.insert(profiles.end(), std::begin(kVideoCdSystemOptionNames),
                    std::end(kVideoCdSystemOptionNames));
    command
        ->add_option("--profile", choices.profile,
                     "Profile (any case): auto, internet-low, half-screen, full-screen, ntsc, pal, "
                     "vcd (the PAL disc for a 25 or 50 fps source, else the NTSC one), vcd-pal, "
                     "vcd-ntsc ('kestrel profiles' lists what each sets)")
        ->transform(choiceOf(profiles, "a profile"));
    command
        ->add_option("--video-kbps", choices.videoKbps,
                     "The stream's bit-rate budget in kbit/s (N, Nk or N.NM), as the Options "
                     "dialog's field: the video stream gets it less the audio rate and 32 "
                     "kbit/s for the multiplex ('kestrel profiles' shows the result)")
        ->type_name("RATE")
        ->transform(rateInKbps());
    command
        ->add_option("--audio-kbps,--audio-rate", choices.audioKbps,
                     "Audio bit rate in kbit/s: any Layer II rate the mode allows (32 to 192 "
                     "mono, 64 to 384 stereo)")
        ->check(CLI::IsMember(
            std::vector<int>(std::begin(kAudioRateTable[1]), std::end(kAudioRateTable[1]))));
    auto* mono = command->add_flag_callback(
        "--mono", [&choices] { choices.stereo = false; }, "Mono audio");
    auto* stereo = command->add_flag_callback(
        "--stereo", [&choices] { choices.stereo = true; }, "Stereo audio");
    mono->excludes(stereo);
    command->add_option("--frame-rate", choices.frameRate, "Target frame rate")
        ->check(CLI::IsMember({"23.976", "24", "25", "29.97", "30"}));
    command->add_option("--crop", choices.crop, "Crop or pad the picture to WxH");
    command->add_flag("--video-only", choices.videoOnly,
                      "Make a video-only stream (required when the audio cannot be used)");
    command
        ->add_option("--resample", choices.resample,
                     "11.025/22.05 kHz audio to 44.1 kHz: repeat (samples, the default) or "
                     "filter (low-pass resampling)")
        ->check(CLI::IsMember({"repeat", "filter"}));
    command
        ->add_option("--tuning", choices.tuning,
                     "Video encoder tuning: classic (the default) or quality (wider motion "
                     "search, cost-based modes, held bit rate and buffer, studio levels)")
        ->check(CLI::IsMember({"classic", "quality"}));
    command
        ->add_option("--fit", choices.fit,
                     "How the picture reaches the coded size: fit (the whole picture scaled in "
                     "with its shape kept, black bars where the shapes differ; a new job's), "
                     "crop (cut or padded around the centre) or fill (scaled to cover, the "
                     "overflow cut)")
        ->check(CLI::IsMember(
            std::vector<std::string>(std::begin(kFitChoiceNames), std::end(kFitChoiceNames))));
    command
        ->add_option("--deinterlace", choices.deinterlace,
                     "Interlaced pictures: auto (deinterlaced when the source is marked "
                     "interlaced; a new job's), on (always) or off")
        ->check(CLI::IsMember(std::vector<std::string>(std::begin(kDeinterlaceChoiceNames),
                                                       std::end(kDeinterlaceChoiceNames))));
}

// Converting into parts (convert, jobs run).
void addSplitOptions(CLI::App* command, SplitChoices& split)
{
    auto* atDisc = command->add_flag("--split-at-disc", split.atDisc,
                                     "Convert a Video CD longer than a disc into parts of a disc "
                                     "each (NAME-1.mpg, NAME-2.mpg, ...)");
    auto* seconds = command
                        ->add_option("--split-duration", split.seconds,
                                     "Convert into parts of at most this many seconds")
                        ->check(CLI::Range(1.0, 360000.0));
    auto* size = command
                     ->add_option("--split-size", split.megabytes,
                                  "Convert into parts of about this many MB")
                     ->check(CLI::Range(1.0, 100000.0));
    command->add_option(
        "--capacity", split.capacity,
        "The disc's size for --split-at-disc: 74 (the default), 80, NNmin or NNNMB");
    atDisc->excludes(seconds)->excludes(size);
    seconds->excludes(size);
}

// Where the sources come from and where their targets go (convert, jobs add).
void addSourceOptions(CLI::App* command, SourceChoices& choices)
{
    command->add_option("-O,--output-dir", choices.outputDir,
                        "Put the targets in this folder (made when missing); a folder source's "
                        "tree is mirrored below it");
    command->add_flag("-r,--recursive", choices.recursive,
                      "Take the .avi files of a folder source's subfolders too");
    command->add_flag("-n,--no-overwrite", choices.noOverwrite,
                      "Never overwrite: sources whose target exists are skipped (and named)");
}

void addCommon(CLI::App* command, CommonOptions& common)
{
    command->add_flag("-y,--yes", common.yes, "Answer Yes to every question");
    command->add_flag("-q,--quiet", common.quiet,
                      "Print only errors, and ask nothing (--log-level error)");
    command->add_flag("-v,--verbose", common.verbose,
                      "Print a line as each stage starts (--log-level verbose)");
    command
        ->add_option("--log-level", common.logLevel,
                     "quiet (nothing), error, warning, info (the default: log lines and "
                     "summary), verbose, debug (every stage status)")
        ->check(CLI::IsMember({"quiet", "error", "warning", "info", "verbose", "debug"}));
    command
        ->add_option("--progress", common.progress,
                     "auto (a line at a terminal, the default), json (JSON lines on stdout; "
                     "the log goes to stderr) or none")
        ->check(CLI::IsMember({"auto", "json", "none"}));
    command
        ->add_option("--progress-fd", common.progressFd,
                     "Write the JSON lines of progress to this open file descriptor")
        ->check(CLI::NonNegativeNumber);
}

// The options of `jobs run`, one line each.
void addRunOptions(CLI::App* command, RunChoices& choices)
{
    command->add_option("--job", choices.job,
                        "Convert only this job: its row (from 1), target path or target name");
    command->add_flag("--worker", choices.worker,
                      "Farm worker: claim and convert waiting jobs until none is left, going "
                      "on after a failed job");
    command->add_option("--max-jobs", choices.maxJobs, "Worker: end after this many jobs")
        ->check(CLI::PositiveNumber);
    auto* stop = command->add_flag("--stop-on-failure", choices.stopOnFailure,
                                   "Worker: end at the first failed job");
    command
        ->add_flag("-k,--keep-going", choices.keepGoing,
                   "Convert every waiting job whatever fails (the failed ones stay Waiting, "
                   "with their reason in 'jobs list'); exit status 9 when any failed")
        ->excludes(stop);
    command
        ->add_option("--max-failures", choices.maxFailures,
                     "Worker: skip jobs whose log shows this many failures (default 2)")
        ->check(CLI::PositiveNumber);
}

// "kestrel: TEXT" and, for usage errors, where the options are listed.
int usageError(const std::string& text, const std::string& command)
{
    if (!text.empty())
        std::cerr << "kestrel: " << text << '\n';
    std::cerr << "kestrel: hint: 'kestrel " << (command.empty() ? "" : command + " ")
              << "--help' lists the " << (command.empty() ? "commands" : "options") << '\n';
    return kExitUsage;
}

} // namespace

struct CommandLine::Values {
    std::unique_ptr<CLI::App> app = std::make_unique<CLI::App>(
        "Kestrel: converts video files to MPEG-1 system streams (.mpg, Video CD)", "kestrel");
    ProbeOptions probe;
    SampleOptions sample;
    std::vector<std::string> convertSources;
    JobChoices convertChoices;
    SourceChoices convertSourceChoices;
    CommonOptions convertCommon;
    CommonOptions jobsCommon;
    CommonOptions discCommon;
    bool listJson = false;
    std::vector<std::string> addSources;
    JobChoices addChoices;
    SourceChoices addSourceChoices;
    std::vector<std::string> removeJobs;
    std::string skipJob;
    std::vector<std::string> retryJobs;
    std::string moveJob;
    int moveTo = 0;
    std::string editJob;
    JobChoices editChoices;
    RunChoices runChoices;
    std::string completionShell;
    ProfilesOptions profiles;
    VerifyOptions verify;
    DiscOptions disc;
    std::vector<std::string> helpWords;
    CLI::App* profilesCommand = nullptr;
    CLI::App* versionCommand = nullptr;
    CLI::App* helpCommand = nullptr;
    CLI::App* probeCommand = nullptr;
    CLI::App* sampleCommand = nullptr;
    CLI::App* convertCommand = nullptr;
    CLI::App* jobsCommand = nullptr;
    CLI::App* listCommand = nullptr;
    CLI::App* addCommand = nullptr;
    CLI::App* removeCommand = nullptr;
    CLI::App* skipCommand = nullptr;
    CLI::App* retryCommand = nullptr;
    CLI::App* cleanCommand = nullptr;
    CLI::App* resetCommand = nullptr;
    CLI::App* moveCommand = nullptr;
    CLI::App* editCommand = nullptr;
    CLI::App* runCommand = nullptr;
    CLI::App* completionCommand = nullptr;
    CLI::App* verifyCommand = nullptr;
    CLI::App* discCommand = nullptr;
};

CommandLine::CommandLine() : m_values(std::make_unique<Values>())
{
    Values& v = *m_values;
    CLI::App* app = v.app.get();
    app->require_subcommand(1);
    app->set_version_flag(
        "-V,--version", [] { return versionText(); },
        "Print the version, the codec libraries' and the video kernels in use");
    // Options are taken after the subcommand too: `kestrel jobs add x.avi
    // --yes` gives --yes to `jobs`.
    app->fallthrough();

    v.probeCommand = app->add_subcommand("probe", "Check a source AVI file and print its facts");
    v.probeCommand->add_option("source", v.probe.source, "Source AVI file")->required();
    v.probeCommand->add_flag("--json", v.probe.json, "Print one JSON object");

    v.sampleCommand =
        app->add_subcommand("sample", "Write a test AVI file (moving pattern and a tone)");
    v.sampleCommand->add_option("output", v.sample.output, "AVI file to write")->required();
    v.sampleCommand->add_option("--size", v.sample.size, "Picture size WxH")->capture_default_str();
    v.sampleCommand->add_option("--fps", v.sample.fps, "Frame rate (e.g. 25, 29.97, 30000/1001)")
        ->capture_default_str();
    v.sampleCommand->add_option("--seconds", v.sample.seconds, "Length in seconds")
        ->capture_default_str()
        ->check(CLI::Range(0.0, 36000.0));
    v.sampleCommand->add_option("--depth", v.sample.depth, "Bits per pixel")
        ->capture_default_str()
        ->check(CLI::IsMember({8, 16, 24, 32}));
    v.sampleCommand->add_option("--audio", v.sample.audio, "RATE:CHANNELS:BITS or none")
        ->capture_default_str();
    v.sampleCommand->add_flag("--top-down", v.sample.topDown, "Store rows top-down");
    v.sampleCommand->add_flag("--opendml", v.sample.openDml, "Write an OpenDML (AVI 2.0) file");

    v.convertCommand =
        app->add_subcommand("convert", "Convert AVI files (and the .avi files of folders) in turn");
    v.convertCommand->add_option("sources", v.convertSources, "Source AVI files or folders")
        ->required();
    addJobChoices(v.convertCommand, v.convertChoices);
    addSplitOptions(v.convertCommand, v.convertChoices.split);
    addSourceOptions(v.convertCommand, v.convertSourceChoices);
    addCommon(v.convertCommand, v.convertCommon);

    v.jobsCommand = app->add_subcommand("jobs", "Work with the job list");
    v.jobsCommand->require_subcommand(1);
    v.jobsCommand->add_option("--job-list", v.jobsCommon.jobList,
                              "Job list file (default: $KESTREL_JOB_LIST or "
                              "~/.config/kestrel/jobList.dat)");
    addCommon(v.jobsCommand, v.jobsCommon);

    v.listCommand = v.jobsCommand->add_subcommand("list", "Show the jobs");
    v.listCommand->add_flag("--json", v.listJson, "Print JSON");

    v.addCommand = v.jobsCommand->add_subcommand("add", "Add a job for each source");
    v.addCommand->add_option("sources", v.addSources, "Source AVI files or folders")->required();
    addJobChoices(v.addCommand, v.addChoices);
    addSourceOptions(v.addCommand, v.addSourceChoices);

    v.removeCommand = v.jobsCommand->add_subcommand("remove", "Remove jobs");
    v.removeCommand->add_option("jobs", v.removeJobs, "Rows (from 1), target paths or names")
        ->required();

    v.skipCommand = v.jobsCommand->add_subcommand("skip", "Switch a job between Waiting and Skip");
    v.skipCommand->add_option("job", v.skipJob, "Row (from 1), target path or name")->required();

    v.retryCommand = v.jobsCommand->add_subcommand("retry", "Put jobs back to Waiting");
    v.retryCommand->add_option("jobs", v.retryJobs, "Rows (from 1), target paths or names")
        ->required();
    v.cleanCommand = v.jobsCommand->add_subcommand(
        "clean", "Remove what killed runs left behind (their temporary files only)");
    v.resetCommand =
        v.jobsCommand->add_subcommand("reset", "Put every job of the list back to Waiting");

    v.moveCommand = v.jobsCommand->add_subcommand("move", "Move a job to another row");
    v.moveCommand->add_option("job", v.moveJob, "Row (from 1), target path or name")->required();
    v.moveCommand->add_option("--to", v.moveTo, "The row it moves to (from 1)")->required();

    v.editCommand = v.jobsCommand->add_subcommand("edit", "Change a job's options");
    v.editCommand->add_option("job", v.editJob, "Row (from 1), target path or name")->required();
    addJobChoices(v.editCommand, v.editChoices);

    v.runCommand = v.jobsCommand->add_subcommand(
        "run",
        "Convert every waiting job in order (ends at the first failure unless --keep-going)");
    addRunOptions(v.runCommand, v.runChoices);
    addSplitOptions(v.runCommand, v.runChoices.split);

    v.profilesCommand = app->add_subcommand(
        "profiles", "List the profiles and the settings each makes (for a source with --for)");
    v.profilesCommand->add_option("--for", v.profiles.source,
                                  "The source the settings are made for");
    v.profilesCommand->add_flag("--json", v.profiles.json, "Print JSON");

    v.verifyCommand = app->add_subcommand(
        "verify", "Check .mpg files as a player and a Video CD drive meet them (exit 0: clean)");
    v.verifyCommand->add_option("files", v.verify.files, ".mpg files")->required();
    v.verifyCommand->add_flag("--json", v.verify.json, "Print the figures as JSON");

    v.discCommand = app->add_subcommand(
        "disc", "Make a Video CD image (.bin and .cue) of Video CD jobs or .mpg files, in order "
                "(waiting jobs are converted first; vcdimager makes the image)");
    v.discCommand->add_option("items", v.disc.items,
                              ".mpg files or jobs (row, target path or name); none: every Video CD "
                              "job of the list");
    v.discCommand->add_option("-o,--output", v.disc.output,
                              "The image: NAME makes NAME.bin and NAME.cue (default: the first "
                              "track's name)");
    v.discCommand->add_flag("--vcd11", v.disc.videoCd11, "Video CD 1.1 instead of 2.0");
    v.discCommand->add_option("--label", v.disc.label, "The disc's volume label (default VIDEOCD)");
    v.discCommand->add_option("--capacity", v.disc.capacity,
                              "The disc's size: 74 (the default), 80, NNmin or NNNMB");
    v.discCommand->add_option("--job-list", v.discCommon.jobList,
                              "Job list file (default: $KESTREL_JOB_LIST or "
                              "~/.config/kestrel/jobList.dat)");
    addCommon(v.discCommand, v.discCommon);

    v.versionCommand = app->add_subcommand(
        "version", "Print the version, the codec libraries' and the video kernels in use");
    v.helpCommand =
        app->add_subcommand("help", "Show the help of a command (kestrel help jobs run)");
    v.helpCommand->add_option("command", v.helpWords, "The command");

    v.completionCommand =
        app->add_subcommand("completion", "Print the shell completion script (bash or zsh)");
    v.completionCommand->add_option("shell", v.completionShell, "bash or zsh (man: the manual page)")
        ->required()
        ->check(CLI::IsMember({"bash", "zsh", "man"}));
    v.completionCommand->group(""); // not listed in --help
}

CommandLine::~CommandLine() = default;

const CLI::App& CommandLine::app() const
{
    return *m_values->app;
}

int CommandLine::run(int argc, char** argv)
{
    Values& v = *m_values;
    CLI::App* app = v.app.get();
    // An unknown command word is named, with the nearest command.
    if (const auto unknown = findUnknownWord(*app, argc, argv)) {
        std::cerr << "kestrel: '" << unknown->word << "' is not a "
                  << (unknown->parent.empty() ? "kestrel" : "'kestrel " + unknown->parent + "'")
                  << " command\n";
        if (!unknown->nearest.empty())
            std::cerr << "kestrel: hint: did you mean 'kestrel "
                      << (unknown->parent.empty() ? "" : unknown->parent + " ") << unknown->nearest
                      << "'?\n";
        else
            std::cerr << "kestrel: hint: the commands are " << unknown->choices << '\n';
        return kExitUsage;
    }

    try {
        app->parse(argc, argv);
    } catch (const CLI::CallForHelp& help) {
        return app->exit(help);
    } catch (const CLI::CallForAllHelp& help) {
        return app->exit(help);
    } catch (const CLI::CallForVersion& version) {
        return app->exit(version);
    } catch (const CLI::ParseError& error) {
        std::string command;
        for (const CLI::App* at = app; !at->get_subcommands().empty();) {
            at = at->get_subcommands().front();
            command += (command.empty() ? "" : " ") + at->get_name();
        }
        const std::string what = error.what();
        if (const UnknownWord option = findUnknownOption(*app, argc, argv); !option.word.empty()) {
            std::cerr << "kestrel: unknown option '" << option.word << "'"
                      << (command.empty() ? "" : " for 'kestrel " + command + "'") << '\n';
            if (!option.nearest.empty()) {
                std::cerr << "kestrel: hint: did you mean '" << option.nearest << "'?\n";
                return kExitUsage;
            }
            return usageError("", command);
        }
        if (what == "A subcommand is required")
            return usageError(
                command.empty() ? "a command is required" : "a subcommand is required", command);
        return usageError(what, command);
    }

    if (*v.versionCommand) {
        std::cout << versionText();
        return kExitDone;
    }
    if (*v.helpCommand) {
        const CLI::App* at = app;
        std::string prefix;
        for (const std::string& word : v.helpWords) {
            const CLI::App* next = nullptr;
            for (const CLI::App* sub : at->get_subcommands([](const CLI::App*) { return true; }))
                if (sub->get_name() == word)
                    next = sub;
            if (!next) {
                std::vector<std::string> names;
                for (const CLI::App* sub : at->get_subcommands({}))
                    names.push_back(sub->get_name());
                std::cerr << "kestrel: '" << word << "' is not a command\n";
                const std::string nearest = nearestWord(word, names);
                if (!nearest.empty())
                    std::cerr << "kestrel: hint: did you mean 'kestrel help " << nearest << "'?\n";
                return kExitUsage;
            }
            prefix += (prefix.empty() ? "" : " ") + at->get_name();
            at = next;
        }
        // The top level's help would show the parsed command's (help's own).
        if (at == app)
            app->clear();
        std::cout << at->help(prefix);
        return kExitDone;
    }
    if (*v.profilesCommand)
        return runProfiles(v.profiles);
    if (*v.probeCommand)
        return runProbe(v.probe);
    if (*v.sampleCommand)
        return runSample(v.sample);
    if (*v.verifyCommand)
        return runVerify(v.verify);
    // The level and the progress of the command that runs.
    CommonOptions& common = *v.convertCommand ? v.convertCommon
                            : *v.discCommand  ? v.discCommon
                                              : v.jobsCommon;
    setMessageLevel(common.verbosity());
    const bool converts = *v.convertCommand || *v.runCommand || *v.discCommand;
    if (!converts && (common.progressFd >= 0 || common.progress != "auto"))
        return usageError("--progress and --progress-fd go with convert and jobs run", "");
    if (common.progressFd >= 0) {
        if (::fcntl(common.progressFd, F_GETFD) < 0)
            return usageError("--progress-fd " + std::to_string(common.progressFd) +
                                  " is no open file descriptor",
                              "");
        common.progressJsonFd = common.progressFd;
    } else if (common.progress == "json") {
        // The JSON lines take stdout; what would go there goes to stderr.
        std::cout << std::flush;
        common.progressJsonFd = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
        ::dup2(STDERR_FILENO, STDOUT_FILENO);
    }
    const bool yesAndNo = (v.convertCommon.yes && v.convertSourceChoices.noOverwrite) ||
                          (v.jobsCommon.yes && v.addSourceChoices.noOverwrite);
    if (yesAndNo)
        return usageError("-y (overwrite) and -n (never overwrite) exclude each other",
                          *v.convertCommand ? "convert" : "jobs add");
    if (*v.convertCommand)
        return runConvert(v.convertSources, v.convertChoices, v.convertSourceChoices,
                          v.convertCommon);
    if (*v.discCommand)
        return runDisc(v.disc, v.discCommon);
    if (*v.listCommand)
        return runJobsList(v.jobsCommon, v.listJson);
    if (*v.addCommand)
        return runJobsAdd(v.addSources, v.addChoices, v.addSourceChoices, v.jobsCommon);
    if (*v.removeCommand)
        return runJobsRemove(v.removeJobs, v.jobsCommon);
    if (*v.skipCommand)
        return runJobsSkip(v.skipJob, v.jobsCommon);
    if (*v.retryCommand)
        return runJobsRetry(v.retryJobs, v.jobsCommon);
    if (*v.cleanCommand)
        return runJobsClean(v.jobsCommon);
    if (*v.resetCommand)
        return runJobsRetry({}, v.jobsCommon);
    if (*v.moveCommand)
        return runJobsMove(v.moveJob, v.moveTo, v.jobsCommon);
    if (*v.editCommand)
        return runJobsEdit(v.editJob, v.editChoices, v.jobsCommon);
    if (*v.runCommand)
        return runJobsRun(v.runChoices, v.jobsCommon);
    if (*v.completionCommand) {
        std::cout << (v.completionShell == "man" ? manPage(*app)
                                                 : completionScript(*app, v.completionShell));
        return kExitDone;
    }
    return kExitUsage;
}

} // namespace kestrel::cli

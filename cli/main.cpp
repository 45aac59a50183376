// SPDX-License-Identifier: GPL-2.0-or-later
#include "cli/command_words.h"
#include "cli/commands.h"
#include "cli/completion.h"

#include <CLI/CLI.hpp>
#include <cstdio>
#include <iostream>

using namespace kestrel::cli;

namespace {

void addJobChoices(CLI::App* command, JobChoices& choices)
{
    command->add_option("-o,--output", choices.output, "Target .mpg file (default: source.mpg)");
    command
        ->add_option("--profile", choices.profile,
                     "Profile: auto, internet-low, half-screen, full-screen, ntsc, pal, vcd")
        ->check(CLI::IsMember(
            {"auto", "internet-low", "half-screen", "full-screen", "ntsc", "pal", "vcd"}));
    command
        ->add_option("--video-kbps", choices.videoKbps,
                     "Video bit rate in kbit/s, as the Options dialog's field (stored as N/8 "
                     "units of 8 kbit/s)")
        ->check(CLI::Range(8, 9999));
    command->add_option("--audio-rate", choices.audioKbps, "Audio bit rate in kbit/s")
        ->check(CLI::IsMember({32, 48, 96, 112, 224, 384}));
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
}

void addCommon(CLI::App* command, CommonOptions& common)
{
    command->add_flag("-y,--yes", common.yes, "Answer Yes to every question");
    command->add_flag("-q,--quiet", common.quiet, "Print no log lines, progress or summary");
    command->add_flag("-v,--verbose", common.verbose, "Print progress lines too");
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
    command->add_flag("--stop-on-failure", choices.stopOnFailure,
                      "Worker: end at the first failed job");
    command
        ->add_option("--max-failures", choices.maxFailures,
                     "Worker: skip jobs whose log shows this many failures (default 2)")
        ->check(CLI::PositiveNumber);
}

// "kestrel: TEXT" and, for usage errors, where the options are listed.
int usageError(const std::string& text, const std::string& command)
{
    std::cerr << "kestrel: " << text << '\n'
              << "kestrel: hint: 'kestrel " << (command.empty() ? "" : command + " ")
              << "--help' lists the " << (command.empty() ? "commands" : "options") << '\n';
    return kExitUsage;
}

} // namespace

int main(int argc, char** argv)
{
    CLI::App app{"Kestrel: converts AVI files to MPEG-1 system streams (.mpg, Video CD)",
                 "kestrel"};
    app.require_subcommand(1);
    app.set_version_flag("--version", "kestrel 1.1");
    // Options are taken after the subcommand too: `kestrel jobs add x.avi
    // --yes` gives --yes to `jobs`.
    app.fallthrough();

    ProbeOptions probe;
    auto* probeCommand = app.add_subcommand("probe", "Check a source AVI file and print its facts");
    probeCommand->add_option("source", probe.source, "Source AVI file")->required();
    probeCommand->add_flag("--json", probe.json, "Print one JSON object");

    SampleOptions sample;
    auto* sampleCommand =
        app.add_subcommand("sample", "Write a test AVI file (moving pattern and a tone)");
    sampleCommand->add_option("output", sample.output, "AVI file to write")->required();
    sampleCommand->add_option("--size", sample.size, "Picture size WxH")->capture_default_str();
    sampleCommand->add_option("--fps", sample.fps, "Frame rate (e.g. 25, 29.97, 30000/1001)")
        ->capture_default_str();
    sampleCommand->add_option("--seconds", sample.seconds, "Length in seconds")
        ->capture_default_str()
        ->check(CLI::Range(0.0, 36000.0));
    sampleCommand->add_option("--depth", sample.depth, "Bits per pixel")
        ->capture_default_str()
        ->check(CLI::IsMember({8, 16, 24, 32}));
    sampleCommand->add_option("--audio", sample.audio, "RATE:CHANNELS:BITS or none")
        ->capture_default_str();
    sampleCommand->add_flag("--top-down", sample.topDown, "Store rows top-down");
    sampleCommand->add_flag("--opendml", sample.openDml, "Write an OpenDML (AVI 2.0) file");

    std::string convertSource;
    JobChoices convertChoices;
    CommonOptions convertCommon;
    auto* convertCommand = app.add_subcommand("convert", "Convert one AVI file");
    convertCommand->add_option("source", convertSource, "Source AVI file")->required();
    addJobChoices(convertCommand, convertChoices);
    addCommon(convertCommand, convertCommon);

    CommonOptions jobsCommon;
    auto* jobsCommand = app.add_subcommand("jobs", "Work with the job list");
    jobsCommand->require_subcommand(1);
    jobsCommand->add_option("--job-list", jobsCommon.jobList,
                            "Job list file (default: $KESTREL_JOB_LIST or "
                            "~/.config/kestrel/jobList.dat)");
    addCommon(jobsCommand, jobsCommon);

    bool listJson = false;
    auto* listCommand = jobsCommand->add_subcommand("list", "Show the jobs");
    listCommand->add_flag("--json", listJson, "Print JSON");

    std::vector<std::string> addSources;
    JobChoices addChoices;
    auto* addCommand = jobsCommand->add_subcommand("add", "Add a job for each source");
    addCommand->add_option("sources", addSources, "Source AVI files")->required();
    addJobChoices(addCommand, addChoices);

    std::vector<std::string> removeJobs;
    auto* removeCommand = jobsCommand->add_subcommand("remove", "Remove jobs");
    removeCommand->add_option("jobs", removeJobs, "Rows (from 1), target paths or names")
        ->required();

    std::string skipJob;
    auto* skipCommand =
        jobsCommand->add_subcommand("skip", "Switch a job between Waiting and Skip");
    skipCommand->add_option("job", skipJob, "Row (from 1), target path or name")->required();

    std::vector<std::string> retryJobs;
    auto* retryCommand = jobsCommand->add_subcommand("retry", "Put jobs back to Waiting");
    retryCommand->add_option("jobs", retryJobs, "Rows (from 1), target paths or names")->required();
    auto* cleanCommand = jobsCommand->add_subcommand(
        "clean", "Remove what killed runs left behind (their temporary files only)");
    auto* resetCommand =
        jobsCommand->add_subcommand("reset", "Put every job of the list back to Waiting");

    std::string moveJob;
    int moveTo = 0;
    auto* moveCommand = jobsCommand->add_subcommand("move", "Move a job to another row");
    moveCommand->add_option("job", moveJob, "Row (from 1), target path or name")->required();
    moveCommand->add_option("--to", moveTo, "The row it moves to (from 1)")->required();

    std::string editJob;
    JobChoices editChoices;
    auto* editCommand = jobsCommand->add_subcommand("edit", "Change a job's options");
    editCommand->add_option("job", editJob, "Row (from 1), target path or name")->required();
    addJobChoices(editCommand, editChoices);

    RunChoices runChoices;
    auto* runCommand = jobsCommand->add_subcommand(
        "run", "Convert every waiting job in order (ends at the first failure)");
    addRunOptions(runCommand, runChoices);

    std::string completionShell;
    auto* completionCommand =
        app.add_subcommand("completion", "Print the shell completion script (bash or zsh)");
    completionCommand->add_option("shell", completionShell, "bash or zsh")
        ->required()
        ->check(CLI::IsMember({"bash", "zsh"}));
    completionCommand->group(""); // not listed in --help

    // An unknown command word is named, with the nearest command.
    if (const auto unknown = findUnknownWord(app, argc, argv)) {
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
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& help) {
        return app.exit(help);
    } catch (const CLI::CallForAllHelp& help) {
        return app.exit(help);
    } catch (const CLI::CallForVersion& version) {
        return app.exit(version);
    } catch (const CLI::ParseError& error) {
        std::string command;
        for (const CLI::App* at = &app; !at->get_subcommands().empty();) {
            at = at->get_subcommands().front();
            command += (command.empty() ? "" : " ") + at->get_name();
        }
        const std::string what = error.what();
        if (what == "A subcommand is required")
            return usageError(
                command.empty() ? "a command is required" : "a subcommand is required", command);
        return usageError(what, command);
    }

    if (*probeCommand)
        return runProbe(probe);
    if (*sampleCommand)
        return runSample(sample);
    if (*convertCommand)
        return runConvert(convertSource, convertChoices, convertCommon);
    if (*listCommand)
        return runJobsList(jobsCommon, listJson);
    if (*addCommand)
        return runJobsAdd(addSources, addChoices, jobsCommon);
    if (*removeCommand)
        return runJobsRemove(removeJobs, jobsCommon);
    if (*skipCommand)
        return runJobsSkip(skipJob, jobsCommon);
    if (*retryCommand)
        return runJobsRetry(retryJobs, jobsCommon);
    if (*cleanCommand)
        return runJobsClean(jobsCommon);
    if (*resetCommand)
        return runJobsRetry({}, jobsCommon);
    if (*moveCommand)
        return runJobsMove(moveJob, moveTo, jobsCommon);
    if (*editCommand)
        return runJobsEdit(editJob, editChoices, jobsCommon);
    if (*runCommand)
        return runJobsRun(runChoices, jobsCommon);
    if (*completionCommand) {
        std::cout << completionScript(app, completionShell);
        return kExitDone;
    }
    return kExitUsage;
}

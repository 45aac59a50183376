#include "cli/commands.h"

#include <CLI/CLI.hpp>
#include <cstdio>

using namespace kestrel::cli;

namespace {

void AddJobChoices(CLI::App* command, JobChoices& choices)
{
    command->add_option("-o,--output", choices.output, "Target .mpg file (default: source.mpg)");
    command
        ->add_option("--profile", choices.profile,
                     "Profile: auto, internet-low, half-screen, full-screen, ntsc, pal, vcd")
        ->check(CLI::IsMember(
            {"auto", "internet-low", "half-screen", "full-screen", "ntsc", "pal", "vcd"}));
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
    command->add_flag("--video-only", choices.videoOnly, "Make a video-only stream");
    command
        ->add_option("--resample", choices.resample,
                     "11.025/22.05 kHz audio to 44.1 kHz: repeat (samples, the default) or "
                     "filter (low-pass resampling)")
        ->check(CLI::IsMember({"repeat", "filter"}));
}

void AddCommon(CLI::App* command, CommonOptions& common)
{
    command->add_flag("-y,--yes", common.yes, "Answer Yes to every question");
    command->add_flag("-q,--quiet", common.quiet, "Print no log lines");
    command->add_flag("-v,--verbose", common.verbose, "Print progress lines too");
}

} // namespace

int main(int argc, char** argv)
{
    CLI::App app{"Kestrel: converts AVI files to MPEG-1 system streams (.mpg, Video CD)",
                 "kestrel"};
    app.require_subcommand(1);
    app.set_version_flag("--version", "kestrel 1.1");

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
    AddJobChoices(convertCommand, convertChoices);
    AddCommon(convertCommand, convertCommon);

    CommonOptions jobsCommon;
    auto* jobsCommand = app.add_subcommand("jobs", "Work with the job list");
    jobsCommand->require_subcommand(1);
    jobsCommand->add_option("--job-list", jobsCommon.jobList,
                            "Job list file (default: $KESTREL_JOB_LIST or "
                            "~/.config/kestrel/jobList.dat)");
    AddCommon(jobsCommand, jobsCommon);

    bool listJson = false;
    auto* listCommand = jobsCommand->add_subcommand("list", "Show the jobs");
    listCommand->add_flag("--json", listJson, "Print JSON");

    std::string addSource;
    JobChoices addChoices;
    auto* addCommand = jobsCommand->add_subcommand("add", "Add a job");
    addCommand->add_option("source", addSource, "Source AVI file")->required();
    AddJobChoices(addCommand, addChoices);

    std::vector<int> removeRows;
    auto* removeCommand = jobsCommand->add_subcommand("remove", "Remove jobs by row number");
    removeCommand->add_option("rows", removeRows, "Row numbers (from 1)")->required();

    int skipRow = 0;
    auto* skipCommand =
        jobsCommand->add_subcommand("skip", "Switch a job between Waiting and Skip");
    skipCommand->add_option("row", skipRow, "Row number (from 1)")->required();

    int editRow = 0;
    JobChoices editChoices;
    auto* editCommand = jobsCommand->add_subcommand("edit", "Change a job's options");
    editCommand->add_option("row", editRow, "Row number (from 1)")->required();
    AddJobChoices(editCommand, editChoices);

    int runRow = 0;
    auto* runCommand = jobsCommand->add_subcommand(
        "run", "Convert every waiting job in order (ends at the first failure)");
    runCommand->add_option("--job", runRow, "Convert only this row (from 1)");

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& error) {
        const int status = app.exit(error);
        return status == 0 ? 0 : kExitUsage;
    }

    if (*probeCommand)
        return RunProbe(probe);
    if (*sampleCommand)
        return RunSample(sample);
    if (*convertCommand)
        return RunConvert(convertSource, convertChoices, convertCommon);
    if (*listCommand)
        return RunJobsList(jobsCommon, listJson);
    if (*addCommand)
        return RunJobsAdd(addSource, addChoices, jobsCommon);
    if (*removeCommand)
        return RunJobsRemove(removeRows, jobsCommon);
    if (*skipCommand)
        return RunJobsSkip(skipRow, jobsCommon);
    if (*editCommand)
        return RunJobsEdit(editRow, editChoices, jobsCommon);
    if (*runCommand)
        return RunJobsRun(runRow, jobsCommon);
    return kExitUsage;
}

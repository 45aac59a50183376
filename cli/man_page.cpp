// SPDX-License-Identifier: GPL-2.0-or-later
#include "cli/man_page.h"

#include "cli/exit_codes.h"

#include <CLI/CLI.hpp>
#include <map>
#include <vector>

namespace kestrel::cli {

namespace {

// Text made safe for roff: backslashes and hyphens escaped, and a line
// that would start with a control character protected.
std::string roff(const std::string& text)
{
    std::string out;
    for (char c : text) {
        if (c == '\\')
            out += "\\e";
        else if (c == '-')
            out += "\\-";
        else
            out += c;
    }
    if (!out.empty() && (out.front() == '.' || out.front() == '\''))
        out.insert(0, "\\&");
    return out;
}

std::string bold(const std::string& text)
{
    return "\\fB" + roff(text) + "\\fR";
}
std::string italic(const std::string& text)
{
    return "\\fI" + roff(text) + "\\fR";
}

// One visible command: "convert", "jobs add".
struct Command {
    std::string path;
    const CLI::App* app = nullptr;
    bool hasSubcommands = false;
};

void collect(const CLI::App& app, const std::string& path, std::vector<Command>& commands)
{
    for (const CLI::App* sub : app.get_subcommands([](const CLI::App*) { return true; })) {
        if (sub->get_group().empty())
            continue; // hidden, as in --help
        const std::string subPath = path.empty() ? sub->get_name() : path + " " + sub->get_name();
        Command command{subPath, sub, false};
        command.hasSubcommands =
            !sub->get_subcommands([](const CLI::App* s) { return !s->get_group().empty(); })
                 .empty();
        commands.push_back(command);
        collect(*sub, subPath, commands);
    }
}

// How an option's value is written where --help only gives its type.
const std::map<std::string, std::string> kValueNames = {{"output", "TARGET.mpg"},
                                                        {"crop", "WxH"},
                                                        {"size", "WxH"},
                                                        {"fps", "RATE"},
                                                        {"audio", "RATE:CHANNELS:BITS|none"},
                                                        {"job-list", "FILE"},
                                                        {"job", "JOB"},
                                                        {"to", "ROW"},
                                                        {"seconds", "S"},
                                                        {"video-kbps", "N"},
                                                        {"max-jobs", "K"},
                                                        {"max-failures", "N"}};

// What the one-line description cannot say (units, limits, how choices act).
const std::map<std::string, std::string> kOptionNotes = {
    {"video-kbps",
     "The job stores N and N/8 units of 8192 bit/s. The settings must leave more than 15000 "
     "bit/s for the video after the audio and 32768 bit/s (exit status 6 otherwise); not with "
     "the Video CD profile, whose rate is fixed."},
    {"audio-kbps",
     "Mono allows 32, 48, 56, 64, 80, 96, 112, 128, 160 and 192 kbit/s, Stereo 64, 96, 112, 128, "
     "160, 192, 224, 256, 320 and 384 (the pairs of rate and mode Layer II allows); a rate "
     "outside them is refused with the rates the mode allows. The Options dialog offers 32, 48, "
     "96, 112, 224 and 384 and keeps another rate until a button is chosen. --audio-rate is "
     "the same option."},
    {"crop", "With --fit crop the picture is cut or padded to this size around its centre; "
             "with fit and fill this is the size of the output picture."},
    {"fit", "Jobs in lists written before this choice existed read as crop."},
    {"deinterlace", "Jobs in lists written before this choice existed read as off."},
    {"video-only",
     "A source whose audio cannot be used (none, unreadable or unsupported) is refused by convert "
     "and jobs add without this option (exit status 3)."},
    {"resample",
     "Audio at other rates and compressed audio is always decoded and resampled with the "
     "filter."},
    {"yes", "The questions are about an existing output file and a duplicate target; without a "
            "terminal and without this option the answer is No."},
    {"job", "In a plain run, other processes may convert other jobs of the same list at once."},
    {"worker",
     "A failed job stays Waiting and is not tried again by this worker; while the only waiting "
     "jobs left are held by other workers it waits and looks again."},
    {"max-failures", "Counted from the job's log since its last retry."},
};

std::string longName(const CLI::Option& option)
{
    const auto& names = option.get_lnames();
    return names.empty() ? std::string() : names.front();
}

// "-o, --output TARGET.mpg" in roff.
std::string optionHeading(const CLI::Option& option)
{
    std::string heading;
    for (const std::string& name : option.get_snames())
        heading += (heading.empty() ? "" : ", ") + bold("-" + name);
    for (const std::string& name : option.get_lnames())
        heading += (heading.empty() ? "" : ", ") + bold("--" + name);
    if (option.get_items_expected_max() == 0)
        return heading; // a flag
    const std::string type = option.get_type_name();
    std::string value;
    if (const auto open = type.find(":{"); open != std::string::npos) {
        const auto close = type.find('}', open);
        value = type.substr(open + 2, close - open - 2);
        for (char& c : value)
            if (c == ',')
                c = '|';
        return heading + " " + roff(value);
    }
    if (const auto named = kValueNames.find(longName(option)); named != kValueNames.end())
        value = named->second;
    else
        value = type.rfind("TEXT", 0) == 0 ? "VALUE" : "N";
    return heading + " " + italic(value);
}

// The limits a validator puts on a value: "[8 - 9999]" reads "8 to 9999".
std::string limits(const CLI::Option& option)
{
    const std::string type = option.get_type_name();
    if (const auto open = type.find(" in ["); open != std::string::npos) {
        const auto close = type.find(']', open);
        std::string range = type.substr(open + 5, close - open - 5);
        if (const auto dash = range.find(" - "); dash != std::string::npos)
            range.replace(dash, 3, " to ");
        return "From " + range + ".";
    }
    if (type.find(":POSITIVE") != std::string::npos)
        return "A positive number.";
    return {};
}

std::string sentence(std::string text)
{
    if (!text.empty() && text.back() != '.')
        text += '.';
    return text;
}

// The positional arguments of a command ("source", "sources..."), after the
// options it cannot do without ("--to ROW").
std::string arguments(const CLI::App& app)
{
    std::string out;
    for (const CLI::Option* option : app.get_options())
        if (!option->get_positional() && option->get_required())
            out += " " + optionHeading(*option);
    for (const CLI::Option* option : app.get_options()) {
        if (!option->get_positional())
            continue;
        std::string word = italic(option->get_name(true));
        if (option->get_items_expected_max() > 1)
            word += "\\&...";
        out += " " + (option->get_required() ? word : "[" + word + "]");
    }
    return out;
}

// Text lines folded at spaces to at most 80 bytes, as manual page sources
// are kept; requests stay as they are.
std::string folded(const std::string& page)
{
    std::string out;
    std::size_t start = 0;
    while (start < page.size()) {
        std::size_t end = page.find('\n', start);
        if (end == std::string::npos)
            end = page.size();
        std::string line = page.substr(start, end - start);
        start = end + 1;
        while (line.size() > 80 && line.front() != '.') {
            const std::size_t cut = line.rfind(' ', 80);
            if (cut == std::string::npos || cut == 0)
                break;
            out += line.substr(0, cut) + '\n';
            line = line.substr(cut + 1);
            if (!line.empty() && (line.front() == '.' || line.front() == '\''))
                line.insert(0, "\\&");
        }
        out += line + '\n';
    }
    return out;
}

std::string commandName(const std::string& path)
{
    return "kestrel " + path;
}

void writeSynopsis(std::string& s, const std::vector<Command>& commands)
{
    s += ".SH SYNOPSIS\n";
    bool first = true;
    for (const Command& command : commands) {
        if (command.hasSubcommands)
            continue;
        if (!first)
            s += ".br\n";
        first = false;
        s += bold(commandName(command.path)) + " [" + italic("options") + "]" +
             arguments(*command.app) + "\n";
    }
    s += ".br\n" + bold("kestrel --help") + " | " + bold("--version") + "\n";
}

void writeCommands(std::string& s, const std::vector<Command>& commands)
{
    s += ".SH COMMANDS\n";
    for (const Command& command : commands) {
        s += ".TP\n" + bold(commandName(command.path)) + arguments(*command.app) + "\n";
        s += roff(sentence(command.app->get_description())) + "\n";
        std::string names;
        for (const CLI::Option* option : command.app->get_options()) {
            if (option->get_positional() || option->get_group().empty() ||
                longName(*option) == "help")
                continue;
            names += (names.empty() ? "" : ", ") + bold("--" + longName(*option));
        }
        if (!names.empty())
            s += "Options: " + names +
                 (command.hasSubcommands ? " (for each of its commands)" : "") + ".\n";
    }
}

// Each distinct option once, with the commands that take it.
void writeOptions(std::string& s, const CLI::App& app, const std::vector<Command>& commands)
{
    struct Entry {
        const CLI::Option* option;
        std::vector<std::string> where;
    };
    std::vector<Entry> entries;
    auto add = [&entries](const CLI::Option* option, const std::string& where) {
        for (Entry& entry : entries) {
            if (entry.option->get_name(false, true) == option->get_name(false, true) &&
                entry.option->get_description() == option->get_description()) {
                entry.where.push_back(where);
                return;
            }
        }
        entries.push_back({option, {where}});
    };
    for (const CLI::Option* option : app.get_options())
        if (!option->get_positional() && !option->get_group().empty())
            add(option, "");
    for (const Command& command : commands)
        for (const CLI::Option* option : command.app->get_options())
            if (!option->get_positional() && !option->get_group().empty())
                add(option, command.path + (command.hasSubcommands ? " (and its commands)" : ""));

    s += ".SH OPTIONS\n"
         "Options may stand before or after the command word: " +
         bold("kestrel jobs add clip.avi --yes") + " and " +
         bold("kestrel jobs --yes add clip.avi") + " are the same.\n";
    for (const Entry& entry : entries) {
        const CLI::Option& option = *entry.option;
        s += ".TP\n" + optionHeading(option) + "\n";
        std::string text = sentence(option.get_description());
        if (const std::string limit = limits(option); !limit.empty())
            text += " " + limit;
        if (!option.get_default_str().empty())
            text += " Default: " + option.get_default_str() + ".";
        for (const CLI::Option* other : option.get_excludes())
            text += " Not with --" + longName(*other) + ".";
        if (const auto note = kOptionNotes.find(longName(option)); note != kOptionNotes.end())
            text += " " + note->second;
        s += roff(text) + "\n";
        std::string where;
        bool everyCommand = false;
        for (const std::string& path : entry.where) {
            if (path.empty())
                everyCommand = true;
            else
                where += (where.empty() ? "" : ", ") + bold(commandName(path));
        }
        if (longName(option) == "help")
            s += "Every command takes it.\n";
        else if (everyCommand && where.empty())
            s += "Without a command.\n";
        else if (!where.empty())
            s += "Taken by " + where + ".\n";
    }
}

struct ExitEntry {
    ExitStatus status;
    const char* meaning;
};

constexpr ExitEntry kExitMeanings[] = {
    {kExitDone, "done, or nothing to do"},
    {kExitRefused, "refused: a question was answered No (an existing output, a duplicate target) "
                   "or a check refused (the target is the source itself, a stored job setting "
                   "outside its range); nothing was made or changed"},
    {kExitSourceUnusable, "the source file or its video cannot be used"},
    {kExitAudioUnusable, "the source's audio cannot be used and --video-only was not given"},
    {kExitStopped, "stopped by Ctrl-C or SIGTERM"},
    {kExitTargetUnusable, "the target folder cannot be used or the output file is in use"},
    {kExitTooLittleRate, "the settings leave too little bit rate for the video"},
    {kExitStageFailed, "a stage (video, audio or multiplexer) failed"},
    {kExitJobList, "the job list cannot be locked, read or saved"},
    {kExitJobsFailed, "some jobs failed in a run that goes on past failures (--keep-going, "
                      "--worker, convert with several sources); the others were converted"},
    {kExitUsage, "usage: unknown command or option, bad value, invalid combination, no such job"},
};

constexpr const char* kDescription = R"(.SH DESCRIPTION
.B kestrel
converts video files into MPEG\-1 system streams with its own video encoder, Layer II audio
encoder and multiplexer. It reads AVI files (AVI 1.0 and OpenDML) with its own reader, and every
other container libavformat recognises by its content: MP4, MOV, M4V, 3GP, Matroska, WebM,
MPEG\-TS, M2TS, MPEG\-PS, FLV, ASF/WMV, Ogg, raw DV and more.
The video may be uncompressed (8\-bit palettised, 16, 24 or 32 bits per pixel) or in any format the
installed libavcodec decodes, at most 4095x4095; the audio may be of any kind libavcodec decodes,
at 4000 to 384000 Hz.
8\- and 16\-bit PCM at 11025, 22050 or 44100 Hz in an AVI file is read as it is; other audio is
decoded and resampled to 44.1 kHz, and more than two channels are mixed down to stereo.
A variable\-rate source is read at its container's average rate.
Pictures the decoder flags as damaged are replaced by the previous good one and counted; more than
25 of them and more than a tenth of the job, or a source that changes during the run, fail the job.
.PP
.B convert
makes a job as the desktop window's Add command does and converts it at once.
.B jobs
works on the job list shared with the desktop window:
.B run
converts every waiting job in list order, marks each "Done", and ends at the first job that fails or
is stopped, which stays "Waiting"; the list is saved after every job.
.B run \-\-job
.I JOB
converts only that job, so that several processes (GNU parallel, xargs \-P, a Slurm array job) can
share one list; the list is locked while a process reads, changes and writes it.
A job being converted is claimed by a file in
.IB list .claims/
and every other run passes it over, so no job is converted twice.
.B run \-\-worker
makes a farm worker that claims and converts waiting jobs until none is left.
.PP
A
.I JOB
is its row number (from 1), its target path (as stored, or as a path from the current folder), the
file name of its target (\fBclip.mpg\fR) or its name; a name that fits several jobs is refused, so
scripts are not fooled when rows move.
.PP
At a terminal a progress line on stderr shows the stage, its percent, pictures per second, the
time left of the stage and, in a run, the job counter ("job 3/5").
A run ends with a summary on stdout: jobs done, failed and skipped, and the size and bit rate of each
output.
Messages are printed as \fBkestrel: \fItext\fR on stderr; where the text alone does not say what to
do, a line \fBkestrel: hint: \fR... follows with the value, the limit or the option that helps.
.PP
.B jobs list \-\-json
prints an array of jobs with named fields;
.B probe \-\-json
prints one object with the source's facts.
Bytes of a path or name that are not UTF\-8 are written as \fB\exNN\fR.
)";

constexpr const char* kRest = R"(.SH ENVIRONMENT
.TP
.B KESTREL_JOB_LIST
The job list file; \fB\-\-job\-list\fR overrides it.
.TP
.B XDG_CONFIG_HOME
Without \fBKESTREL_JOB_LIST\fR, the job list is
.IR $XDG_CONFIG_HOME/kestrel/jobList.dat
(when it is an absolute path), else
.IR $HOME/.config/kestrel/jobList.dat .
.TP
.B KESTREL_THREADS
The number of threads a conversion uses (1 to 256; default: the processors the process may use, from its affinity mask and its control group's CPU quota).
1 runs everything on one thread, one stage after the other.
The output bytes are the same for any count.
.TP
.B KESTREL_CLAIM_STALE_SECONDS
The age in seconds of a claim's heartbeat after which another worker may take the job over
(default 60).
The machines' clocks must agree within a few seconds.
.SH SIGNALS
The first Ctrl\-C (SIGINT) or SIGTERM stops the running conversion as the Stop button does; the job
stays "Waiting" and the exit status is 4.
A second one exits at once.
.SH FILES
.TP
.I ~/.config/kestrel/jobList.dat
The job list, shared with
.BR kestrel\-gui (1).
It is saved through a temporary file and a rename.
.TP
.IB list .claims/
One claim file per job being converted, naming the host, the process and the start time; its holder
touches it every 10 seconds.
.TP
.IB list .logs/
One log per job: every attempt, with its time, host, process and outcome, and the conversion's
messages.
.TP
.I /usr/share/bash\-completion/completions/kestrel
.TQ
.I /usr/share/zsh/site\-functions/_kestrel
Shell completion; \fBkestrel completion bash\fR or \fBzsh\fR prints it.
.SH EXAMPLES
Write a test clip and convert it for a Video CD:
.PP
.EX
kestrel sample clip.avi \-\-size 352x240 \-\-fps 29.97 \-\-seconds 10
kestrel convert clip.avi \-o clip.mpg \-\-profile vcd \-\-yes
.EE
.PP
Queue every AVI file of a folder, then convert them in order:
.PP
.EX
kestrel jobs add *.avi \-\-profile half\-screen \-\-mono \-\-audio\-rate 48
kestrel jobs list
kestrel jobs run
.EE
.PP
Four farm workers on one shared list:
.PP
.EX
parallel \-N0 \-j 4 kestrel jobs run \-\-worker \e
    \-\-job\-list /shared/farm/jobList.dat ::: $(seq 4)
.EE
.SH SEE ALSO
.BR kestrel\-gui (1),
.BR ffprobe (1),
.BR parallel (1),
.BR sbatch (1)
)";

} // namespace

std::string manPage(const CLI::App& app)
{
    std::vector<Command> commands;
    collect(app, "", commands);

    std::string s = ".\\\" Written by kestrel completion man; edit cli/man_page.cpp instead.\n";
    s += ".TH KESTREL 1 " KESTREL_RELEASE_DATE " \"Kestrel " KESTREL_VERSION
         "\" \"User Commands\"\n";
    s += ".SH NAME\nkestrel \\- convert video files to MPEG\\-1 system streams (.mpg, Video CD)\n";
    writeSynopsis(s, commands);
    s += kDescription;
    writeCommands(s, commands);
    writeOptions(s, app, commands);
    s += ".SH EXIT STATUS\n";
    for (const ExitEntry& entry : kExitMeanings)
        s += ".TP\n.B " + std::to_string(int(entry.status)) + "\n" + roff(entry.meaning) + "\n";
    s += kRest;
    return folded(s);
}

} // namespace kestrel::cli

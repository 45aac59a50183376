// The subcommands of the kestrel command line.
#pragma once

#include "cli/console_front_end.h"

#include <optional>
#include <string>
#include <vector>

namespace kestrel::cli {

inline constexpr int kExitUsage = 64;

struct ProbeOptions {
    std::string source;
    bool json = false;
};
int RunProbe(const ProbeOptions& options);

struct SampleOptions {
    std::string output;
    std::string size = "352x240";
    std::string fps = "29.97";
    double seconds = 5;
    int depth = 24;
    std::string audio = "44100:2:16";
    bool topDown = false;
    bool openDml = false;
};
int RunSample(const SampleOptions& options);

// The choices a user makes in the Options dialog, as command-line options.
struct JobChoices {
    std::optional<std::string> output;
    std::optional<std::string> profile; // auto, internet-low, ..., vcd
    std::optional<int> audioKbps;
    std::optional<bool> stereo;
    std::optional<std::string> frameRate;
    std::optional<std::string> crop; // WxH
    std::optional<std::string> resample; // repeat (the default) or filter
    bool videoOnly = false;
};

struct CommonOptions {
    bool yes = false;
    bool quiet = false;
    bool verbose = false;
    std::string jobList; // empty: the default location
    Verbosity verbosity() const
    {
        return quiet ? Verbosity::Quiet : verbose ? Verbosity::Verbose : Verbosity::Normal;
    }
};

int RunConvert(const std::string& source, const JobChoices& choices, const CommonOptions& common);
int RunJobsList(const CommonOptions& common, bool json);
int RunJobsAdd(const std::string& source, const JobChoices& choices, const CommonOptions& common);
int RunJobsRemove(const std::vector<int>& rows, const CommonOptions& common);
int RunJobsSkip(int row, const CommonOptions& common);
int RunJobsEdit(int row, const JobChoices& choices, const CommonOptions& common);
// Converts every waiting job in order (ends at the first failure), or only
// row `onlyRow` (from 1) when it is not 0.
int RunJobsRun(int onlyRow, const CommonOptions& common);

} // namespace kestrel::cli

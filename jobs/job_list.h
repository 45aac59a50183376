// The ordered list of jobs, its file (jobList.dat: the 1332-byte records one
// after the other, nothing else), and making and refreshing jobs from the
// current job.
#pragma once

#include "jobs/conversion_driver.h"
#include "jobs/job_record.h"

#include <memory>
#include <string>
#include <vector>

namespace kestrel {

// $KESTREL_JOB_LIST, else $XDG_CONFIG_HOME/kestrel/jobList.dat, else
// ~/.config/kestrel/jobList.dat.
std::string DefaultJobListPath();

class JobList {
public:
    using Jobs = std::vector<std::unique_ptr<ConversionJob>>;

    const Jobs& jobs() const { return jobs_; }
    std::size_t size() const { return jobs_.size(); }
    ConversionJob& at(std::size_t index) { return *jobs_.at(index); }

    // The first job whose target path equals the text, or null.
    ConversionJob* FindJob(std::string_view targetPath);
    std::ptrdiff_t IndexOf(const ConversionJob* job) const;
    void Remove(std::size_t index);
    void Append(std::unique_ptr<ConversionJob> job) { jobs_.push_back(std::move(job)); }

    // Makes a job from the current job and the latest probe of its source
    // (probeResult 0, -3 or -4) and appends it. Asks about a duplicate target
    // and an existing output file through the owner's message boxes. Returns
    // the new job, or null when no job was made.
    ConversionJob* MakeJob(const CurrentJob& current, int probeResult, EncoderOwner& owner);

    // After an edit: rewrites the job's changeable texts, paths and settings
    // from the current job and the latest probe. False (job unchanged) when a
    // text does not fit its field; the owner has been told.
    static bool RefreshJob(ConversionJob& job, const CurrentJob& current, int probeResult,
                           EncoderOwner& owner);

    // Writes the list to a temporary file beside the target and renames it
    // over the old one, so a failed save leaves the old list intact. False
    // with *error set when it could not be saved.
    bool Save(const std::string& path, std::string* error = nullptr) const;
    // Appends the records of the file; a missing or unreadable file adds
    // nothing, a partial last record is ignored.
    void Load(const std::string& path);

private:
    Jobs jobs_;
};

// Checks an output path as a new job does: in use, not creatable, or
// existing (asks whether to remake it). False when the job must not go on.
// An untitled "in use" box is what an edit shows.
bool CheckOutputFile(const std::string& outputPath, EncoderOwner& owner,
                     bool titledInUseBox = true);

// Target frame-rate text of a job ("%4.2f"), recomputing the code from the
// source rate when the job does not fix it.
std::string TargetFpsText(JobSettings& settings, float sourceFrameRate);

} // namespace kestrel

// SPDX-License-Identifier: GPL-2.0-or-later
#include "jobs/job_editing.h"

#include "jobs/encoder_settings.h"
#include "jobs/path_names.h"
#include "jobs/source_checks.h"
#include "jobs/source_probe.h"
#include "pipeline/frame_rate_match.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace kestrel {

namespace {

// Questions are asked before the list's lock is taken, so that a question
// nobody answers (a terminal left alone) never holds up other processes:
// a first pass on the list as it is now asks them and keeps the answers.
class AnswerRecorder : public Prompter {
public:
    explicit AnswerRecorder(Prompter& prompter) : m_prompter(prompter) {}
    BoxAnswer ask(const BoxRequest& request) override
    {
        const BoxAnswer answer = m_prompter.ask(request);
        m_answers.emplace_back(request.text, answer);
        return answer;
    }
    std::vector<std::pair<std::string, BoxAnswer>> answers() && { return std::move(m_answers); }

private:
    Prompter& m_prompter;
    std::vector<std::pair<std::string, BoxAnswer>> m_answers;
};

// Under the lock: a question gets the answer it got before (No when it was
// not asked then: the list changed meanwhile), and messages wait until the
// lock is released.
class AnswerReplay : public Prompter {
public:
    AnswerReplay(Prompter& prompter, std::vector<std::pair<std::string, BoxAnswer>> answers)
        : m_prompter(prompter), m_answers(std::move(answers))
    {
    }
    BoxAnswer ask(const BoxRequest& request) override
    {
        if (request.buttons == BoxButtons::Ok) {
            m_deferred.push_back(request);
            return BoxAnswer::Ok;
        }
        for (auto it = m_answers.begin(); it != m_answers.end(); ++it) {
            if (it->first == request.text) {
                const BoxAnswer answer = it->second;
                m_answers.erase(it);
                return answer;
            }
        }
        return defaultAnswer(request.buttons);
    }
    // Shows the messages kept back; call with the lock released.
    void showDeferred()
    {
        for (const BoxRequest& request : m_deferred)
            m_prompter.ask(request);
        m_deferred.clear();
    }

private:
    Prompter& m_prompter;
    std::vector<std::pair<std::string, BoxAnswer>> m_answers;
    std::vector<BoxRequest> m_deferred;
};

constexpr const char* kDuplicateTitle = "Kestrel MPEG Encoder 1.1 Tundra 1.1";

EditResult result(EditResult::Status status, ProbeResult probeResult = ProbeResult::Ok)
{
    EditResult r;
    r.status = status;
    r.probeResult = probeResult;
    return r;
}

bool usableProbe(ProbeResult probeResult)
{
    return probeResult == ProbeResult::Ok || audioUnusable(probeResult);
}

SourceFacts factsOf(const CurrentJob& current)
{
    SourceFacts facts;
    facts.width = current.sourceWidth;
    facts.height = current.sourceHeight;
    facts.frameRate = current.sourceFrameRate;
    facts.path = current.sourcePath;
    // Stereo when the AVI service delivers the source's audio in two channels.
    facts.stereo =
        current.audioFound && current.audio.deliverable && current.audio.deliveredChannels == 2;
    return facts;
}

// The dialog's values into the current job (useParameterFile is not the
// dialog's: only the front end's choices are kept), then the probe
// with them as its inputs.
ProbeResult takeAndProbe(PendingJob& pending, Prompter& prompter)
{
    CurrentJob& current = pending.current;
    current.sourcePath = pending.exchange.sourcePath;
    current.outputPath = pending.exchange.outputPath;
    current.profileState = pending.exchange.profileState;
    current.settings = pending.exchange.settings;
    current.settings.useParameterFile &= kFrontEndChoiceBits;

    EncoderSettings settings = probeInputsFor(current.settings);
    return ProbeSource(current, settings, prompter);
}

} // namespace

bool isSourceName(std::string_view path)
{
    const std::string extension = ExtensionPart(path);
    return extension == ".avi" || extension == ".AVI" || sourceLayerOpens(std::string(path));
}

EditResult beginAdd(const std::string& chosenPath, Prompter& prompter, PendingJob* pending)
{
    *pending = PendingJob();
    if (!isSourceName(chosenPath)) {
        prompter.ask(BoxRequest{"You have to choose an avi file...", kAppTitle, BoxIcon::None,
                                BoxButtons::Ok, MessageId::NotASource});
        return result(EditResult::Status::BadExtension);
    }
    OptionsExchange& exchange = pending->exchange;
    exchange.sourcePath = chosenPath;
    exchange.outputPath = StripExtension(chosenPath) + ".mpg";
    exchange.profileState.clear();
    exchange.settings = JobSettings{};
    exchange.settings.fixedFrameRate = 0;
    exchange.settings.videoKbps = -1;
    exchange.settings.videoRateKB = 0;
    exchange.settings.audioRateIndex = -1;
    exchange.settings.audioRateRow = 1;
    exchange.settings.useParameterFile = kNewJobChoices;
    exchange.expanded = false;

    CurrentJob& current = pending->current;
    current.sourcePath = chosenPath;
    current.settings = exchange.settings;
    EncoderSettings probeSettings = newSourceProbeInputs();
    const ProbeResult first = ProbeSource(current, probeSettings, prompter);
    // The probe's verdict is not the end of Add: it has shown its message,
    // and the dialog opens all the same. A file that is no usable video at
    // all gives the dialog nothing to work with, so Add ends there.
    if (first == ProbeResult::Unusable)
        return result(EditResult::Status::SourceUnusable, first);

    std::int32_t code = 1;
    float ratio = 1;
    MatchFrameRate(frameRateHundredths(current.sourceFrameRate), &code, &ratio);
    current.settings.frameRateCode = code;
    exchange.settings.frameRateCode = code;
    pending->facts = factsOf(current);
    return result(EditResult::Status::Done, first);
}

EditResult probeChosenSettings(PendingJob& pending, Prompter& prompter)
{
    const ProbeResult probe = takeAndProbe(pending, prompter);
    if (!usableProbe(probe))
        return result(EditResult::Status::ProbeRefused, probe);
    return result(EditResult::Status::Done, probe);
}

EditResult finishAdd(PendingJob& pending, SharedJobList& list, Prompter& prompter)
{
    EditResult probed = probeChosenSettings(pending, prompter);
    if (!probed.done())
        return probed;
    EditResult outcome = result(EditResult::Status::Refused, probed.probeResult);
    // The questions (a job with this target, an existing output file) on
    // the list as it is now, without the lock.
    AnswerRecorder recorder(prompter);
    {
        JobList now;
        now.load(list.path());
        if (!now.makeJob(pending.current, probed.probeResult, recorder))
            return outcome;
    }
    // Then the change itself on the list as it is under the lock.
    AnswerReplay replay(prompter, std::move(recorder).answers());
    const auto applied = list.apply(
        [&](JobList& jobs) {
            ConversionJob* job = jobs.makeJob(pending.current, probed.probeResult, replay);
            if (!job)
                return false;
            outcome.status = EditResult::Status::Done;
            outcome.row = jobs.indexOf(job);
            return true;
        },
        &outcome.error);
    replay.showDeferred();
    if (applied == SharedJobList::Applied::Failed)
        outcome.status = EditResult::Status::ListError;
    return outcome;
}

std::vector<EditResult> storeAddedJobs(std::vector<PendingJob>& pendings,
                                       const std::vector<ProbeResult>& probes, SharedJobList& list,
                                       Prompter& prompter,
                                       const std::function<void(std::size_t)>& beforeJob)
{
    std::vector<EditResult> outcomes;
    for (std::size_t i = 0; i < pendings.size(); ++i)
        outcomes.push_back(result(EditResult::Status::Refused, probes.at(i)));
    // As finishAdd: the questions on the list as it is now (each job made
    // there too, so that the batch's own duplicates are asked about), then
    // the change under the lock with the answers given.
    AnswerRecorder recorder(prompter);
    std::vector<bool> wanted(pendings.size(), false);
    {
        JobList now;
        now.load(list.path());
        for (std::size_t i = 0; i < pendings.size(); ++i) {
            if (beforeJob)
                beforeJob(i);
            wanted[i] = now.makeJob(pendings[i].current, probes[i], recorder) != nullptr;
        }
    }
    if (std::find(wanted.begin(), wanted.end(), true) == wanted.end())
        return outcomes;
    AnswerReplay replay(prompter, std::move(recorder).answers());
    std::string error;
    const auto applied = list.apply(
        [&](JobList& jobs) {
            bool changed = false;
            for (std::size_t i = 0; i < pendings.size(); ++i) {
                if (!wanted[i])
                    continue;
                ConversionJob* job = jobs.makeJob(pendings[i].current, probes[i], replay);
                if (!job)
                    continue;
                outcomes[i].status = EditResult::Status::Done;
                outcomes[i].row = jobs.indexOf(job);
                changed = true;
            }
            return changed;
        },
        &error);
    replay.showDeferred();
    if (applied == SharedJobList::Applied::Failed) {
        for (std::size_t i = 0; i < pendings.size(); ++i) {
            if (!wanted[i])
                continue;
            outcomes[i].status = EditResult::Status::ListError;
            outcomes[i].error = error;
        }
    }
    return outcomes;
}

EditResult beginEdit(const JobList& list, std::size_t row, Prompter& prompter, PendingJob* pending)
{
    *pending = PendingJob();
    if (row >= list.size())
        return result(EditResult::Status::NoSuchJob);
    const ConversionJob& job = list.at(row);
    pending->original = job;
    pending->row = row;

    OptionsExchange& exchange = pending->exchange;
    exchange.sourcePath = job.sourcePath.str();
    exchange.outputPath = job.outputPath.str();
    exchange.profileState = job.profileState.str();
    exchange.settings = job.settings;
    exchange.expanded = true;

    // The dialog learns the source's size and rate from a probe of this
    // job's own source; only its facts matter here, so no rate check.
    CurrentJob& current = pending->current;
    current.sourcePath = exchange.sourcePath;
    current.settings = job.settings;
    EncoderSettings factsProbe = factsProbeInputs();
    const ProbeResult probe = ProbeSource(current, factsProbe, prompter);
    if (probe == ProbeResult::Unusable)
        return result(EditResult::Status::SourceUnusable, probe);
    current.settings = job.settings;
    pending->facts = factsOf(current);
    return result(EditResult::Status::Done, probe);
}

EditResult finishEdit(PendingJob& pending, SharedJobList& list, Prompter& prompter)
{
    if (!pending.original)
        return result(EditResult::Status::NoSuchJob);
    const ConversionJob& original = *pending.original;
    const std::string newOutput = pending.exchange.outputPath;
    const bool outputChanged = newOutput != original.outputPath.view();
    if (outputChanged) {
        // Another job already has this target: refused with Add's message.
        list.refresh();
        const std::ptrdiff_t self = list.list().findSame(original, pending.row);
        for (std::size_t i = 0; i < list.list().size(); ++i) {
            if (std::ptrdiff_t(i) != self && list.list().at(i).targetPath.view() == newOutput) {
                prompter.ask(BoxRequest{"There is a same job in the list! Do you want to change?",
                                        kDuplicateTitle, BoxIcon::Question, BoxButtons::Ok,
                                        MessageId::SameJob});
                return result(EditResult::Status::Refused);
            }
        }
        if (!checkNewTarget(pending.exchange.sourcePath, newOutput, prompter, false))
            return result(EditResult::Status::Refused);
    }

    const ProbeResult probe = takeAndProbe(pending, prompter);
    if (audioUnusable(probe))
        pending.current.settings.videoOnly = 1;
    if (!usableProbe(probe))
        return result(EditResult::Status::ProbeRefused, probe);

    EditResult outcome = result(EditResult::Status::Refused, probe);
    AnswerReplay replay(prompter, {});
    const auto applied = list.apply(
        [&](JobList& jobs) {
            const std::ptrdiff_t index = jobs.findSame(original, pending.row);
            if (index < 0) {
                outcome.status = EditResult::Status::NoSuchJob;
                return false;
            }
            // The list may have gained the target since the check above.
            if (outputChanged) {
                for (std::size_t i = 0; i < jobs.size(); ++i) {
                    if (std::ptrdiff_t(i) != index && jobs.at(i).targetPath.view() == newOutput)
                        return false;
                }
            }
            ConversionJob& job = jobs.at(std::size_t(index));
            if (!JobList::refreshJob(job, pending.current, probe, replay))
                return false;
            outcome.status = EditResult::Status::Done;
            outcome.row = index;
            return true;
        },
        &outcome.error);
    replay.showDeferred();
    if (applied == SharedJobList::Applied::Failed)
        outcome.status = EditResult::Status::ListError;
    return outcome;
}

std::string_view toggledStatus(std::string_view status)
{
    const bool toSkip =
        status == kStatusDone || (status != kStatusSkip && status == kStatusWaiting);
    return toSkip ? kStatusSkip : kStatusWaiting;
}

EditResult toggleSkip(SharedJobList& list, const ConversionJob& seen, std::size_t row)
{
    EditResult outcome = result(EditResult::Status::NoSuchJob);
    const auto applied = list.apply(
        [&](JobList& jobs) {
            const std::ptrdiff_t index = jobs.findSame(seen, row);
            if (index < 0)
                return false;
            ConversionJob& job = jobs.at(std::size_t(index));
            job.status.set(toggledStatus(job.status.view()));
            outcome.status = EditResult::Status::Done;
            outcome.row = index;
            return true;
        },
        &outcome.error);
    if (applied == SharedJobList::Applied::Failed)
        outcome.status = EditResult::Status::ListError;
    return outcome;
}

EditResult deleteJobs(SharedJobList& list, const std::vector<ConversionJob>& seen,
                      const std::vector<std::size_t>& rows)
{
    EditResult outcome = result(EditResult::Status::Done);
    const auto applied = list.apply(
        [&](JobList& jobs) {
            bool changed = false;
            for (std::size_t i = 0; i < seen.size(); ++i) {
                const std::ptrdiff_t index = jobs.findSame(seen[i], i < rows.size() ? rows[i] : 0);
                if (index < 0)
                    continue;
                jobs.remove(std::size_t(index));
                changed = true;
            }
            return changed;
        },
        &outcome.error);
    if (applied == SharedJobList::Applied::Failed)
        outcome.status = EditResult::Status::ListError;
    return outcome;
}

std::ptrdiff_t rowToSelectAfterDelete(std::size_t n, std::size_t d, std::size_t left)
{
    if (left == 0)
        return -1;
    if (n == d + 1 || n == d + 2 || d >= left)
        return std::ptrdiff_t(left - 1);
    return std::ptrdiff_t(d);
}

} // namespace kestrel

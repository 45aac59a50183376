// SPDX-License-Identifier: GPL-2.0-or-later
#include "video/sequence.h"

#include "video/frame_input.h"
#include "video/motion_estimation.h"
#include "video/motion_rows.h"
#include "video/motion_search.h"
#include "video/picture_coding.h"
#include "video/prediction.h"
#include "video/rate_control.h"
#include "video/stream_headers.h"
#include "video/video_encoder.h"
#include "video/video_parameters.h"
#include "video/worker_pool.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>
#include <optional>
#include <thread>

namespace kestrel {

int InitVideoBuffers(VideoEncoder& e)
{
    if (!e.pictures().allocate(e.geometry()) ||
        !e.work().allocate(e.geometry().macroblockCount(), true)) {
        releaseVideoBuffers(e);
        e.reporter().messageBox("new failed\r\n");
        return 0;
    }
    return 1;
}

void releaseVideoBuffers(VideoEncoder& e)
{
    e.pictures().release();
    e.work().release();
}

namespace {

// Display number (from the clip's first picture) of the i-th picture in
// coding order: a reference picture comes before the B pictures shown
// ahead of it.
int displayNumberOf(int i, int total, int m)
{
    if (isBPicture(i, m))
        return i - 1;
    return i == 0 ? 0 : std::min(i + m - 1, total - 1);
}

// Where picture i (coding order) belongs: its display number, the display
// number of its group's I picture, and whether it starts that group.
struct PicturePlace {
    int displayNumber = 0;
    int groupStart = 0;
    bool startsGroup = false;
};

// The per-picture fields of picture i, and for an I or P picture the
// reference roles passed on (the newer reference becomes the older one).
PicturePlace setUpPicture(VideoEncoder& e, int i, int total)
{
    const int n = e.sequence().gopSize, m = e.sequence().ipDistance;
    PicturePlace place;
    place.groupStart = groupStartOf(i, n, m);
    place.displayNumber = displayNumberOf(i, total, m);
    // Fields the picture's type leaves unused keep the previous picture's
    // values.
    PictureParameters p = e.picture();
    if (isBPicture(i, m)) {
        p.picture_coding_type = kPictureB;
        e.pictures().beginBPicture();
        const MotionSearchRange& r = e.sequence().motionSearch[std::size_t((i - 2) % m + 1)];
        p.forward_hor_f_code = r.forwardHorFCode;
        p.forward_vert_f_code = r.forwardVertFCode;
        p.sxf = r.sxf;
        p.syf = r.syf;
        p.backward_hor_f_code = r.backwardHorFCode;
        p.backward_vert_f_code = r.backwardVertFCode;
        p.sxb = r.sxb;
        p.syb = r.syb;
    } else {
        e.pictures().beginReferencePicture();
        if (i == place.groupStart) {
            p.picture_coding_type = kPictureI;
            p.forward_hor_f_code = p.forward_vert_f_code = 15;
            p.backward_hor_f_code = p.backward_vert_f_code = 15;
            place.startsGroup = true;
        } else {
            p.picture_coding_type = kPictureP;
            const MotionSearchRange& r = e.sequence().motionSearch[0];
            p.forward_hor_f_code = r.forwardHorFCode;
            p.forward_vert_f_code = r.forwardVertFCode;
            p.sxf = r.sxf;
            p.syf = r.syf;
            p.backward_hor_f_code = p.backward_vert_f_code = 15;
        }
    }
    p.temporal_reference = place.displayNumber - place.groupStart;
    e.setPicture(p);
    return place;
}

// The stage's helpers on other threads: the next source picture is fetched
// and converted while the current one is coded, and the macroblock rows of
// the motion estimation, the transform and the reconstruction are shared
// out. Where the tuning allows it, a picture whose references are already
// reconstructed (one after a B picture) is read, estimated, predicted and
// transformed on a worker beside the picture before it (the stage's thread
// joins its rows once it has coded that one): its decisions, blocks and
// prediction go to a second set (m_ahead's), swapped in when the stage's
// thread reaches it, so the hand-overs are one per picture. Nothing of that
// work reads what the coding of the picture before writes, so the stream is
// the one a single thread writes. Everything that reports (logs, boxes, progress,
// preview, the front end's pump) stays on the stage's thread, in the order
// of the single-threaded loop.
class StageThreads {
public:
    StageThreads(VideoEncoder& e, int workers)
        : m_e(e), m_progress(new std::atomic<int>[std::size_t(e.geometry().mbHeight)]),
          m_pool(workers)
    {
        m_read.run = [](void* self) {
            auto* s = static_cast<StageThreads*>(self);
            fetchPicture(pictureInput(s->m_e), s->m_readNumber, s->m_e.pictures().readAhead(),
                         &s->m_readResult);
        };
        m_read.arg = this;
        m_shared.run = [](void* self) { static_cast<StageThreads*>(self)->runRows(false); };
        m_shared.arg = this;
        m_front.run = [](void* self) { static_cast<StageThreads*>(self)->runFront(); };
        m_front.arg = this;
        if (e.tuning().picturesAhead() && m_pool.workers() > 0)
            prepareAhead();
    }
    ~StageThreads()
    {
        // A stop or a failed write leaves the next picture's read running.
        if (m_readPending)
            m_pool.wait(m_read);
        if (m_frontPending)
            m_pool.wait(m_front);
        // The prediction planes go back to the buffers they came from.
        if (m_predictionSwapped)
            std::swap(m_e.pictures().prediction(), m_ahead->pictures().prediction());
    }
    StageThreads(const StageThreads&) = delete;
    StageThreads& operator=(const StageThreads&) = delete;

    int workers() const { return m_pool.workers(); }
    void addWorkers(int count) { m_pool.addWorkers(count); }

    // The source of coding-order picture i (display number displayNumber)
    // in the current source picture, and for a picture done ahead its decisions,
    // blocks and prediction too (then true in *done). Then the next
    // picture's read is started, or after a B picture the next picture is
    // started ahead. As ReadPicture: false when the sequence must end.
    bool takePicture(int i, int displayNumber, bool* done)
    {
        *done = false;
        bool ok;
        if (m_frontPending) {
            // Rows of it nobody has taken yet are done here, once the
            // picture is read.
            if (awaitAheadRead() == AheadState::Open)
                frontRows(*m_ahead, m_aheadRows, true);
            m_pool.wait(m_front);
            m_frontPending = false;
            if (!m_readResult.failed) {
                std::swap(m_e.pictures().currentSource(), m_e.pictures().readAhead());
                m_e.work().swapDecisions(m_ahead->work());
                std::swap(m_e.pictures().prediction(), m_ahead->pictures().prediction());
                m_predictionSwapped = !m_predictionSwapped;
                *done = true;
            }
            ok = finishPicture(m_e, m_readResult);
        } else {
            ok = takeRead(displayNumber, m_e.pictures().currentSource());
        }
        const int total = m_e.sequence().framesToCode;
        if (ok && i + 1 < total) {
            if (aheadPossible())
                startAhead(i);
            else
                startRead(displayNumberOf(i + 1, total, m_e.sequence().ipDistance) +
                          m_e.sequence().firstFrame);
        }
        return ok;
    }

    // Motion estimation, prediction and transform of the current picture:
    // in one sharing of the rows when they do not depend on each other, in
    // two when the search of a row waits for the row above.
    void front()
    {
        const VideoTuning& tuning = m_e.tuning();
        const bool estimate = tuning.startMotion(m_e);
        if (estimate && !tuning.rowsReadRowAbove()) {
            shareRows(RowWork::Front);
            return;
        }
        if (estimate)
            shareRows(RowWork::Estimate);
        shareRows(RowWork::Transform);
    }

    // After the coding, DequantisePicture and ReconstructPicture by rows.
    void reconstruct() { shareRows(RowWork::Reconstruct); }

private:
    // Estimate: the motion search alone (its rows wait for the row above);
    // Front: the search with the prediction and transform, row by row;
    // Transform: the prediction and transform.
    enum class RowWork { Estimate, Front, Transform, Reconstruct };
    enum class AheadState { Reading, Open, Failed };

    // Starts the read, motion estimation, prediction and transform of
    // picture i + 1 on a worker, beside what remains of picture i (set up
    // already): its motion estimation, prediction, transform and coding.
    void startAhead(int i)
    {
        VideoEncoder& a = *m_ahead;
        a.pictures().shareReferences(m_e.pictures());
        const PicturePlace place = setUpPicture(a, i + 1, m_e.sequence().framesToCode);
        // The picture is read straight into the buffer it is coded from.
        a.pictures().currentSource() = m_e.pictures().readAhead();
        m_readNumber = place.displayNumber + m_e.sequence().firstFrame;
        m_aheadState.store(AheadState::Reading, std::memory_order_relaxed);
        m_frontPending = true;
        m_pool.post(m_front);
    }

    // Returns once the worker has read the picture done ahead: Open when
    // its rows may be taken, Failed when the read failed.
    AheadState awaitAheadRead()
    {
        AheadState state = m_aheadState.load(std::memory_order_acquire);
        for (int spins = 0; state == AheadState::Reading && spins < 256; ++spins) {
            std::this_thread::yield();
            state = m_aheadState.load(std::memory_order_acquire);
        }
        while (state == AheadState::Reading) {
            m_aheadState.wait(state, std::memory_order_acquire);
            state = m_aheadState.load(std::memory_order_acquire);
        }
        return state;
    }

    // Picture i + 1 needs nothing picture i reconstructs: i is a B picture.
    bool aheadPossible() const { return m_ahead && m_e.pictureType() == kPictureB; }

    // The second set of decisions, blocks and prediction, and an encoder
    // object of the stage's sizes that works on them. Without the memory
    // for it every picture is done the shared way.
    void prepareAhead()
    {
        const VideoEncoder& e = m_e;
        try {
            auto a = std::make_unique<VideoEncoder>(e, VideoEncoder::SameJob{});
            if (!a->work().allocate(e.geometry().macroblockCount(), false) ||
                !a->pictures().allocatePrediction(e.geometry()))
                throw std::bad_alloc();
            m_ahead = std::move(a);
        } catch (const std::bad_alloc&) {
            m_ahead.reset();
        }
    }

    // On a worker: the read of the picture m_ahead is set up for, then its
    // motion estimation, prediction and transform by rows, which the
    // stage's thread joins once it has coded the picture before.
    void runFront()
    {
        VideoEncoder& a = *m_ahead;
        fetchPicture(pictureInput(m_e), m_readNumber, m_e.pictures().readAhead(), &m_readResult);
        if (m_readResult.failed) {
            m_aheadState.store(AheadState::Failed, std::memory_order_release);
            m_aheadState.notify_one();
            return;
        }
        m_aheadRows.start(a.geometry().mbHeight, a.geometry().mbWidth);
        m_aheadState.store(AheadState::Open, std::memory_order_release);
        m_aheadState.notify_one();
        frontRows(a, m_aheadRows, false);
    }

    // Motion estimation, prediction and transform of the rows `rows` hands
    // out (a search whose rows do not depend on each other).
    void frontRows(VideoEncoder& e, MotionRows& rows, bool pump) const
    {
        const VideoTuning& tuning = m_e.tuning();
        for (int row = rows.next(); row >= 0; row = rows.next()) {
            tuning.estimateMotionRow(e, rows, row, pump);
            predictAndTransformRow(e, row);
        }
    }

    static void predictAndTransformRow(VideoEncoder& e, int row)
    {
        predictRows(e.kernels(), e.geometry(), e.pictures(), e.work(), e.pictureType(), row,
                    row + 1);
        transformRows(e.kernels(), e.geometry(), e.pictures(), e.work(), row, row + 1);
    }

    void startRead(int displayNumber)
    {
        m_readNumber = displayNumber;
        m_readPending = true;
        m_pool.post(m_read);
    }

    // ReadPicture for the picture read ahead (started now if it was not).
    bool takeRead(int displayNumber, Picture& target)
    {
        if (!m_readPending || m_readNumber != displayNumber) {
            if (m_readPending)
                m_pool.wait(m_read);
            startRead(displayNumber);
        }
        m_pool.wait(m_read);
        m_readPending = false;
        if (!m_readResult.failed)
            std::swap(target, m_e.pictures().readAhead());
        return finishPicture(m_e, m_readResult);
    }

    void shareRows(RowWork work)
    {
        m_work = work;
        m_rows.start(m_e.geometry().mbHeight, m_e.geometry().mbWidth,
                     work == RowWork::Estimate ? m_progress.get() : nullptr);
        m_pool.share(m_shared);
        runRows(true);
        m_pool.unshare(m_shared);
    }

    void runRows(bool pump)
    {
        switch (m_work) {
        case RowWork::Estimate:
            for (int row = m_rows.next(); row >= 0; row = m_rows.next())
                m_e.tuning().estimateMotionRow(m_e, m_rows, row, pump);
            break;
        case RowWork::Front:
            frontRows(m_e, m_rows, pump);
            break;
        case RowWork::Transform:
            for (int row = m_rows.next(); row >= 0; row = m_rows.next())
                predictAndTransformRow(m_e, row);
            break;
        case RowWork::Reconstruct:
            for (int row = m_rows.next(); row >= 0; row = m_rows.next()) {
                dequantiseRows(m_e.kernels(), m_e.sequence(), m_e.work(), row, row + 1);
                reconstructRows(m_e.kernels(), m_e.geometry(), m_e.pictures(), m_e.work(), row,
                                row + 1);
            }
            break;
        }
    }

    VideoEncoder& m_e;
    std::unique_ptr<std::atomic<int>[]> m_progress; // columns done per macroblock row
    std::unique_ptr<VideoEncoder> m_ahead; // the picture done ahead (VideoTuning::picturesAhead)
    MotionRows m_rows;
    MotionRows m_aheadRows;
    std::atomic<AheadState> m_aheadState{AheadState::Reading};
    WorkerPool::Task m_read;
    WorkerPool::Task m_shared; // the rows of m_work
    WorkerPool::Task m_front;  // RunFront
    RowWork m_work = RowWork::Estimate;
    int m_readNumber = 0;
    bool m_readPending = false;
    bool m_frontPending = false;
    bool m_predictionSwapped = false;
    PictureRead m_readResult;
    WorkerPool m_pool; // last: its threads end before the rest goes
};

} // namespace

namespace {

// Pictures where a part of a split stream begins: each starts a new
// sequence (header, closed group, the first group's I P B B order), so
// the coding order restarts there as at the first picture.
class SequenceParts {
public:
    SequenceParts(const std::vector<std::int32_t>& cuts, int total) : m_cuts(cuts), m_total(total)
    {
    }
    bool split() const { return !m_cuts.empty(); }
    // Whether a new part starts at coding-order picture i; it is then the
    // current part.
    bool startsAt(int i)
    {
        if (i != end() || m_next >= m_cuts.size())
            return false;
        m_start = i;
        ++m_next;
        return true;
    }
    int start() const { return m_start; }
    int end() const { return m_next < m_cuts.size() ? std::min(m_cuts[m_next], m_total) : m_total; }

private:
    const std::vector<std::int32_t>& m_cuts;
    int m_total;
    int m_start = 0;
    std::size_t m_next = 0;
};

// The run's counters, the rate control and the headers that open the
// stream.
void startSequence(VideoEncoder& e)
{
    RunCounters& counters = e.context().counters;
    counters.vbvOverflows = counters.vbvUnderflows = 0;
    counters.encodeStartTime = 0;
    e.rateControl().RcInitSequence(e);
    PutSequenceHeader(e.bitWriter(), e.sequence());
    if (e.sequence().userDataText.size() > 1)
        PutUserData(e.bitWriter(), e.sequence().userDataText);
}

// Sets up coding-order picture i at its place within its part; the first
// picture of a group starts the group's budget and writes its header.
// Returns the picture's display number.
int beginPicture(VideoEncoder& e, int i, const SequenceParts& parts)
{
    const int n = e.sequence().gopSize, m = e.sequence().ipDistance;
    const int partStart = parts.start();
    const int local = i - partStart, partLength = parts.end() - partStart;
    PicturePlace place = setUpPicture(e, local, partLength);
    place.groupStart += partStart;
    place.displayNumber += partStart;
    const int f0 = place.groupStart;
    if (place.startsGroup) {
        const int length = std::min(local == 0 ? n - m + 1 : n, partStart + partLength - f0);
        const int np = local == 0 ? (length + 2 * m - 2) / m - 1 : (length + m - 1) / m - 1;
        const int nb = length - np - 1;
        e.rateControl().RcInitGop(np, nb);
        PutGopHeader(e.bitWriter(), e.sequence(), f0, local == 0 ? 1 : 0);
    }
    return place.displayNumber;
}

// The coding's start time and the progress of coding-order picture i;
// false when a stop was asked for.
bool reportPicture(VideoEncoder& e, int i)
{
    RunCounters& counters = e.context().counters;
    if (counters.encodeStartTime == 0)
        counters.encodeStartTime = std::time(nullptr);
    if (e.reporter().stopSignalled())
        return false;
    const int percent = int(std::int64_t(i) * 100 / e.sequence().framesToCode);
    e.reporter().setProgress(percent);
    e.reporter().ReportStatus(e.reporter().format("%u%%", unsigned(percent)));
    return true;
}

// The source of coding-order picture i (display number f), its motion
// decisions, prediction and transformed blocks: on this thread, or shared
// with the helpers (threads) that take on wantedWorkers once no other stage
// holds threads. False when the sequence must end.
bool preparePicture(VideoEncoder& e, StageThreads* threads, int wantedWorkers, int i, int f)
{
    if (threads) {
        if (threads->workers() < wantedWorkers && e.context().threadsElsewhere.load() == 0)
            threads->addWorkers(wantedWorkers - threads->workers());
        bool done = false;
        if (!threads->takePicture(i, f + e.sequence().firstFrame, &done))
            return false;
        if (!done)
            threads->front();
        return true;
    }
    if (!ReadPicture(e, f + e.sequence().firstFrame, e.pictures().currentSource()))
        return false; // reported as a stage failure; the stream is still ended cleanly
    EstimateMotion(e);
    PredictPicture(e.kernels(), e.geometry(), e.pictures(), e.work(), e.pictureType());
    TransformPicture(e.kernels(), e.geometry(), e.pictures(), e.work());
    return true;
}

void reconstructCodedPicture(VideoEncoder& e, StageThreads* threads)
{
    if (threads) {
        threads->reconstruct();
    } else {
        dequantisePicture(e.kernels(), e.sequence(), e.work());
        ReconstructPicture(e.kernels(), e.geometry(), e.pictures(), e.work());
    }
}

} // namespace

void EncodeSequence(VideoEncoder& e, const ReconstructionObserver& observer)
{
    // The helper threads read ahead in the unbroken order and stay off in
    // a split stream.
    SequenceParts parts(e.context().settings.splitFrames, e.sequence().framesToCode);
    // Workers beside the stage's thread; fewer while another stage holds
    // some of the conversion's threads, the rest taken on when it ends.
    std::optional<StageThreads> threads;
    const int wantedWorkers =
        parts.split() ? 0 : std::min(int(e.context().threads), kMaxVideoThreads) - 1;
    if (wantedWorkers > 0)
        threads.emplace(e, std::max(1, wantedWorkers - e.context().threadsElsewhere.load()));
    StageThreads* helpers = threads ? &*threads : nullptr;

    startSequence(e);
    for (int i = 0; i < e.sequence().framesToCode; ++i) {
        if (parts.startsAt(i))
            PutSequenceHeader(e.bitWriter(), e.sequence());
        const int f = beginPicture(e, i, parts);
        if (!reportPicture(e, i) || !preparePicture(e, helpers, wantedWorkers, i, f))
            break;
        CodePicture(e);
        // A full disk (or a file-size limit) ends the stage here rather
        // than after coding every remaining picture for nothing.
        if (e.bitWriter().writeFailed())
            break;
        // Nothing predicts from a B picture: its reconstruction is made
        // only for an observer.
        if (e.pictureType() != kPictureB || observer)
            reconstructCodedPicture(e, helpers);
        if (observer)
            observer(e, f, e.pictures().currentReference());
    }
    e.reporter().setProgress(0);
    PutSequenceEnd(e.bitWriter());
}

int EncodeVideoStream(VideoEncoder& e, const std::string& path, ConversionContext& context,
                      const ReconstructionObserver& observer)
{
    e.setContext(context);
    e.reporter().bind(context.owner);

    // A fresh tuning and rate control for the job: nothing of the previous
    // job's buffer model carries over.
    if (!SetupVideoParameters(e))
        return 0;

    std::FILE* file = openStageFileForWriting(context.files, path);
    if (!file) {
        e.reporter().ReportLog(
            e.reporter().format("Couldn't create video stream file %s", path.c_str()));
        return 0;
    }
    e.bitWriter().init(file);
    if (!InitVideoBuffers(e)) {
        std::fclose(file);
        return 0;
    }
    EncodeSequence(e, observer);
    e.bitWriter().FlushBits();
    const bool writeFailed = e.bitWriter().writeFailed();
    int writeError = e.bitWriter().writeError();
    const bool closeFailed = std::fclose(file) != 0;
    if (!writeFailed && closeFailed)
        writeError = errno;
    e.bitWriter().init(nullptr);
    releaseVideoBuffers(e);
    // A short write (full disk) must not pass as a finished stream.
    if (writeFailed || closeFailed) {
        e.reporter().ReportLog(
            e.reporter().format("Error writing video stream file %s", path.c_str()));
        e.reporter().messageBox(e.reporter().format("Could not write \"%s\": %s.\r\n", path.c_str(),
                                                    std::strerror(writeError)));
        e.reporter().ReportFailure();
    }
    return 1;
}

} // namespace kestrel

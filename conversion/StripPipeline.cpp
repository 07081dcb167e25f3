#include "conversion/StripPipeline.h"

#include "os/Locks.h"
#include "os/SystemError.h"
#include "os/Threads.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <thread>

namespace quorvel {

namespace {

using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

class Pipeline final : public ThreadLender {
public:
    Pipeline(RgbaFrameReader& reader, const std::vector<PipelineOutput>& outputs, const PipelineSchedule& schedule,
             const std::function<void()>& beforeOutputs)
        : m_reader(reader),
          m_frame(PixelsOf(reader.Image())),
          m_schedule(schedule),
          m_beforeOutputs(beforeOutputs),
          m_strips(reader.Strips()),
          m_decoded(m_strips, 0),
          m_outputs(outputs.begin(), outputs.end()) {
        // The work in the order it is served: by rank, decoding among the outputs.
        for (std::size_t i = 0; i < m_outputs.size(); ++i) m_byRank.push_back(static_cast<int>(i));
        m_byRank.push_back(kDecode);
        std::stable_sort(m_byRank.begin(), m_byRank.end(), [this](int a, int b) { return Rank(a) < Rank(b); });
        if (!m_schedule.inTurn) OpenFrom(0, m_outputs.size());
    }

    // One thread's share of the work, until there is none left or a strip failed to decode.
    void Work(RgbaFrameReader::Worker& worker);

    PipelineEnd Finish(ConversionReport& report);

    // Runs `task` here and on up to `extra` of the pipeline's threads that find nothing else to
    // do. A pipeline of one thread (outputs in turn, as the dialog writes them) has none to lend:
    // its helpers are started for the occasion.
    void Run(const std::function<void()>& task, unsigned extra) override;

private:
    static constexpr int kDecode = -1;

    // One output, which takes strips in order, one thread at a time.
    struct Output {
        explicit Output(const PipelineOutput& planned) : plan(planned) {}
        const PipelineOutput& plan;
        std::unique_ptr<Exporter> exporter;  // set while it is open
        ExportResult result;
        bool open = false;
        unsigned next = 0;      // the first strip not yet appended
        bool busy = false;      // a thread is working on it
        bool complete = false;  // every strip appended and the rest written
        bool inPlace = false;   // put in place, or failed
        double busySeconds = 0;
        double inPlaceAt = 0;
    };

    int Rank(int work) const { return work == kDecode ? kDecodeRank : m_outputs[work].plan.rank; }
    bool DecodeReady() const { return m_nextToDecode < m_strips && (m_reader.ReadsConcurrently() || !m_decoding); }
    bool OutputReady(const Output& output) const {
        if (!output.open || output.busy || output.complete) return false;
        return output.next == m_strips || m_decoded[output.next];
    }
    bool AllInPlace() const {
        return std::all_of(m_outputs.begin(), m_outputs.end(), [](const Output& output) { return output.inPlace; });
    }
    bool Over() const { return m_decodeFailure || m_gaveUp || AllInPlace(); }
    // Wakes a waiting thread for each piece of work that is ready (every thread once the work is
    // over); called with the lock held after a change. A piece that a thread already awake takes
    // leaves the one woken for it nothing, and it waits again. Waking too few could only cost
    // speed: the thread that made the change looks for work itself before it waits.
    void WakeForReadyWork();

    // Opens outputs [first, end); called before any thread works, or with the lock held.
    void OpenFrom(std::size_t first, std::size_t end);
    // Each of the calls below is made with the lock held and returns with it held.
    void Decode(RgbaFrameReader::Worker& worker, std::unique_lock<Mutex>& lock);
    void Serve(Output& output, std::unique_lock<Mutex>& lock);
    void PutInPlaceInOrder(std::unique_lock<Mutex>& lock);

    template <typename Step>
    static void Guarded(Output& output, Step step) {
        if (!output.exporter) return;
        try {
            step(*output.exporter);
        } catch (const std::exception& error) {
            output.result = {FailureReason(error)};
            output.exporter.reset();  // its temporary goes with it
        }
    }

    RgbaFrameReader& m_reader;
    const PixelSpan m_frame;
    const PipelineSchedule m_schedule;
    const std::function<void()>& m_beforeOutputs;
    const unsigned m_strips;
    const Clock::time_point m_start = Clock::now();
    std::vector<int> m_byRank;

    Mutex m_mutex;
    // Threads with nothing to do wait here, and are woken only as many at a time as there is work
    // that has become ready: woken every one at each change, a dozen idle threads would queue for
    // the lock behind the one that has work, and each wake-up of an idle core costs the most on a
    // virtual machine.
    ConditionVariable m_changed;
    unsigned m_waiting = 0;        // threads waiting on m_changed
    ConditionVariable m_returned;  // a lent task's runs returned
    std::vector<char> m_decoded;   // per strip
    unsigned m_nextToDecode = 0;
    unsigned m_stripsDecoded = 0;
    bool m_decoding = false;  // for a reader that reads one strip at a time
    bool m_gaveUp = false;    // the chunk decoder could not decode a strip
    std::exception_ptr m_decodeFailure;
    double m_decodeSeconds = 0;
    double m_decodedAt = 0;
    std::vector<Output> m_outputs;  // in the order they are put in place
    std::size_t m_nextInPlace = 0;

    // A task being lent to idle threads, the threads it may still take and those running it.
    struct Lent {
        const std::function<void()>& task;
        unsigned lendable;
        unsigned running = 0;
    };
    std::vector<Lent*> m_lent;  // in the order they were lent: an idle thread takes the first
};

void Pipeline::OpenFrom(std::size_t first, std::size_t end) {
    if (first == 0 && end > 0) m_beforeOutputs();
    for (std::size_t i = first; i < end; ++i) {
        Output& output = m_outputs[i];
        output.open = true;
        // An output that cannot even be started has failed; the others go on.
        try {
            output.exporter = output.plan.start(*this);
        } catch (const std::exception& error) {
            output.result = {FailureReason(error)};
        }
    }
}

void Pipeline::Work(RgbaFrameReader::Worker& worker) {
    std::unique_lock lock(m_mutex);
    bool released = false;
    for (;;) {
        if (Over()) return;
        if (!released && m_nextToDecode == m_strips) {
            // Every strip is taken: the memory for decoding is the outputs' now.
            lock.unlock();
            worker.Release();
            released = true;
            lock.lock();
            continue;
        }
        bool served = false;
        for (const int work : m_byRank) {
            if (work == kDecode ? DecodeReady() : OutputReady(m_outputs[work])) {
                if (work == kDecode)
                    Decode(worker, lock);
                else
                    Serve(m_outputs[work], lock);
                served = true;
                break;
            }
        }
        if (served) continue;
        if (const auto lent = std::find_if(m_lent.begin(), m_lent.end(), [](const Lent* l) { return l->lendable > 0; });
            lent != m_lent.end()) {
            Lent& task = **lent;
            --task.lendable;
            ++task.running;
            lock.unlock();
            task.task();
            lock.lock();
            if (--task.running == 0) m_returned.notify_all();
            continue;
        }
        ++m_waiting;
        m_changed.wait(lock);
        --m_waiting;
    }
}

void Pipeline::WakeForReadyWork() {
    if (m_waiting == 0) return;
    if (Over()) {
        m_changed.notify_all();
        return;
    }
    std::size_t ready = 0;
    if (DecodeReady()) ready += m_reader.ReadsConcurrently() ? m_strips - m_nextToDecode : 1;
    for (const Output& output : m_outputs) ready += OutputReady(output) ? 1 : 0;
    for (const Lent* lent : m_lent) ready += lent->lendable;
    if (ready >= m_waiting) {
        m_changed.notify_all();
        return;
    }
    for (std::size_t i = 0; i < ready; ++i) m_changed.notify_one();
}

void Pipeline::Run(const std::function<void()>& task, unsigned extra) {
    if (m_schedule.threads <= 1) {
        // No threads of ours to lend.
        NewThreads().Run(task, extra);
        return;
    }
    Lent lent{task, extra};
    std::unique_lock lock(m_mutex);
    m_lent.push_back(&lent);
    WakeForReadyWork();
    lock.unlock();
    task();
    lock.lock();
    lent.lendable = 0;  // the task is done: a thread that comes now would find nothing
    m_returned.wait(lock, [&lent] { return lent.running == 0; });
    m_lent.erase(std::find(m_lent.begin(), m_lent.end(), &lent));
}

void Pipeline::Decode(RgbaFrameReader::Worker& worker, std::unique_lock<Mutex>& lock) {
    const unsigned strip = m_nextToDecode++;
    m_decoding = true;
    lock.unlock();
    const auto start = Clock::now();
    bool decoded = false;
    std::exception_ptr failure;
    try {
        decoded = m_reader.ReadStrip(worker, strip);
    } catch (...) {
        failure = std::current_exception();
    }
    const double seconds = SecondsSince(start);
    lock.lock();
    m_decoding = false;
    if (failure || !decoded) {
        if (failure && !m_decodeFailure) m_decodeFailure = failure;
        if (!failure) m_gaveUp = true;
        WakeForReadyWork();
        return;
    }
    m_decodeSeconds += seconds;
    m_decoded[strip] = 1;
    if (++m_stripsDecoded == m_strips) {
        m_decodedAt = SecondsSince(m_start);
        if (m_schedule.inTurn) OpenFrom(0, std::min<std::size_t>(1, m_outputs.size()));
    }
    WakeForReadyWork();
}

void Pipeline::Serve(Output& output, std::unique_lock<Mutex>& lock) {
    // Every strip decoded from the next one on, or the rest of the output once all are in.
    const unsigned first = output.next;
    unsigned end = first;
    while (end < m_strips && m_decoded[end]) ++end;
    output.busy = true;
    lock.unlock();

    const auto start = Clock::now();
    if (end > first) {
        const auto width = static_cast<std::size_t>(m_reader.Width());
        const std::size_t firstPixel = static_cast<std::size_t>(m_reader.FirstRow(first)) * width;
        const std::size_t endPixel = static_cast<std::size_t>(m_reader.FirstRow(end - 1) + m_reader.RowCount(end - 1)) *
                                     width;
        Guarded(output, [&](Exporter& exporter) { exporter.Append(m_frame.Part(firstPixel, endPixel - firstPixel)); });
    } else {
        Guarded(output, [](Exporter& exporter) { exporter.Complete(); });
    }
    const double seconds = SecondsSince(start);

    lock.lock();
    output.busySeconds += seconds;
    output.next = end;
    output.busy = false;
    if (end == first) {
        output.complete = true;
        PutInPlaceInOrder(lock);
    }
    WakeForReadyWork();
}

void Pipeline::PutInPlaceInOrder(std::unique_lock<Mutex>& lock) {
    // One thread at a time puts outputs in place; another that completes one meanwhile leaves it
    // to that thread, which looks again before it stops.
    while (m_nextInPlace < m_outputs.size() && m_outputs[m_nextInPlace].complete && !m_outputs[m_nextInPlace].busy) {
        Output& output = m_outputs[m_nextInPlace];
        output.busy = true;
        lock.unlock();
        if (output.exporter) {
            try {
                output.result = output.exporter->PutInPlace();
            } catch (const std::exception& error) {
                output.result = {FailureReason(error)};
            }
            output.exporter.reset();
        }
        const double at = SecondsSince(m_start);
        lock.lock();
        output.busy = false;
        output.inPlace = true;
        output.inPlaceAt = at;
        ++m_nextInPlace;
        if (m_schedule.inTurn) OpenFrom(m_nextInPlace, std::min(m_nextInPlace + 1, m_outputs.size()));
    }
}

PipelineEnd Pipeline::Finish(ConversionReport& report) {
    if (m_decodeFailure || m_gaveUp) {
        // Nothing of this input is put in place: each temporary goes with its output.
        for (Output& output : m_outputs) output.exporter.reset();
        if (m_decodeFailure) std::rethrow_exception(m_decodeFailure);
        return PipelineEnd::DecoderGaveUp;
    }
    for (const Output& output : m_outputs)
        if (!output.result.ok()) report.failures.push_back({output.plan.path, output.result.error});
    report.stageSeconds.emplace_back("decode", m_decodeSeconds);
    for (const Output& output : m_outputs) report.stageSeconds.emplace_back(output.plan.name, output.busySeconds);
    report.stageSeconds.emplace_back("decoded at", m_decodedAt);
    for (const Output& output : m_outputs) report.stageSeconds.emplace_back(output.plan.doneAt, output.inPlaceAt);
    return PipelineEnd::Done;
}

}  // namespace

PipelineEnd RunStripPipeline(RgbaFrameReader& reader, const std::vector<PipelineOutput>& outputs,
                             const PipelineSchedule& schedule, const std::function<void()>& beforeOutputs,
                             ConversionReport& report) {
    const unsigned threads = std::max(schedule.threads, 1u);
    Pipeline pipeline(reader, outputs, schedule, beforeOutputs);
    // A thread that cannot get its state for decoding leaves the work to the others.
    auto help = [&pipeline, &reader] {
        try {
            const auto worker = reader.NewWorker();
            pipeline.Work(*worker);
        } catch (const std::exception&) {}
    };
    {
        // The first helper starts the others, so that the caller's thread begins the work at once
        // rather than after some 0.2 ms a thread. The jthreads join as their blocks end, before
        // the pipeline is finished.
        std::vector<std::jthread> first;
        if (threads > 1)
            StartThreadOrRunHere(first, [threads, &help] {
                std::vector<std::jthread> others;
                for (unsigned i = 2; i < threads; ++i) StartThreadOrRunHere(others, help);
                help();
            });
        const auto worker = reader.NewWorker();
        pipeline.Work(*worker);
    }
    return pipeline.Finish(report);
}

}  // namespace quorvel

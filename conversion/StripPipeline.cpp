#include "conversion/StripPipeline.h"

#include "conversion/Exporters.h"
#include "conversion/ForkJoin.h"
#include "os/SystemError.h"
#include "os/OutputFile.h"
#include "os/Threads.h"

#include <chrono>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace quorvel {

namespace {

using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// The check image's file, which its encoder completes but whose temporary is renamed into place
// only later, once the binary output is in place: Close() writes out and checks, PutInPlace()
// renames.
class LaterInPlace final : public ByteSink {
public:
    explicit LaterInPlace(const std::string& path) : m_file(path) {}
    void Write(const void* data, std::size_t size) override { m_file.Write(data, size); }
    bool ok() const override { return m_file.ok(); }
    std::string error() const override { return m_file.error(); }
    bool Close() override {
        m_file.FlushBuffer();
        return m_file.ok();
    }
    void Discard() override { m_file.Discard(); }
    ExportResult PutInPlace() {
        m_file.Close();
        return {m_file.error()};
    }

private:
    OutputFile m_file;
};

class Pipeline {
public:
    Pipeline(RgbaFrameReader& reader, const RgbaImage& image, unsigned threads, ConversionReport& report)
        : m_reader(reader),
          m_image(image),
          m_threads(threads),
          m_strips(reader.Strips()),
          m_decoded(m_strips, 0),
          m_imageFile(report.paths.imagePath) {
        // An output that cannot even be started has failed; the others go on.
        m_text.out = Start([&] { return StartTextExport(report.paths.textPath, image.width, image.height); }, m_text);
        m_binary.out =
            Start([&] { return StartBinaryExport(report.paths.binaryPath, image.width, image.height); }, m_binary);
    }

    // One thread's share of the work, until there is none left or a strip failed to decode.
    void Work(RgbaFrameReader::Worker& worker);

    // Once every thread has returned from Work().
    void Finish(ConversionReport& report);

private:
    // One output that takes strips in order, one thread at a time.
    struct Stream {
        std::unique_ptr<StreamedExport> out;  // null once it has failed or is in place
        ExportResult result;
        unsigned next = 0;     // the first strip not yet appended
        bool busy = false;     // a thread is appending to it
        bool appended = false;  // every strip is
        bool inPlace = false;   // finished, whatever became of it
        double busySeconds = 0;
        double inPlaceAt = 0;
    };

    template <typename Make>
    static std::unique_ptr<StreamedExport> Start(Make make, Stream& stream) {
        try {
            return make();
        } catch (const std::exception& error) {
            stream.result = {FailureReason(error)};
            return nullptr;
        }
    }

    bool Ready(const Stream& stream) const {
        return !stream.busy && !stream.appended && stream.next < m_strips && m_decoded[stream.next];
    }
    void Append(Stream& stream, bool findRanges, std::unique_lock<std::mutex>& lock);
    static void PutInPlace(Stream& stream, double at) {
        if (stream.out) {
            try {
                stream.result = stream.out->Finish();
            } catch (const std::exception& error) {
                stream.result = {FailureReason(error)};
            }
            stream.out.reset();
        }
        stream.inPlaceAt = at;
    }
    // Puts the binary output in place once the text is, and the check image once both are and
    // it is written. Called with the lock held; returns with it held.
    void PutInPlaceInOrder(std::unique_lock<std::mutex>& lock);
    void WriteCheckImageNow(std::unique_lock<std::mutex>& lock);

    RgbaFrameReader& m_reader;
    const RgbaImage& m_image;
    const unsigned m_threads;
    const unsigned m_strips;
    const Clock::time_point m_start = Clock::now();

    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<char> m_decoded;  // per strip
    unsigned m_nextToDecode = 0;
    unsigned m_stripsDecoded = 0;
    bool m_decoding = false;      // for a reader that reads one strip at a time
    std::exception_ptr m_decodeFailure;
    double m_decodeSeconds = 0;
    double m_decodedAt = 0;

    Stream m_text;
    Stream m_binary;
    bool m_binaryClosing = false;
    CheckImageRanges m_ranges;  // complete once m_binary.appended

    LaterInPlace m_imageFile;
    bool m_imageStarted = false;
    bool m_imageWritten = false;  // encoded, not yet in place
    bool m_imageClosing = false;
    bool m_imageDone = false;     // in place, or failed
    ExportResult m_imageResult;
    double m_imageSeconds = 0;
    double m_imageInPlaceAt = 0;
};

void Pipeline::Work(RgbaFrameReader::Worker& worker) {
    std::unique_lock lock(m_mutex);
    for (;;) {
        if (m_decodeFailure) return;
        // The binary output first: the check image waits for the ranges found with it, and is
        // made alone at the end. Then decoding, and the text last, so that what is left of the
        // text is written beside the check image rather than before it.
        if (Ready(m_binary)) {
            Append(m_binary, true, lock);
            continue;
        }
        // The check image needs every range.
        if (!m_imageStarted && m_binary.appended) {
            WriteCheckImageNow(lock);
            continue;
        }
        if (m_nextToDecode < m_strips && (m_reader.ReadsConcurrently() || !m_decoding)) {
            const unsigned strip = m_nextToDecode++;
            m_decoding = true;
            lock.unlock();
            const auto start = Clock::now();
            try {
                m_reader.ReadStrip(worker, strip);
            } catch (...) {
                lock.lock();
                if (!m_decodeFailure) m_decodeFailure = std::current_exception();
                m_changed.notify_all();
                return;
            }
            const double seconds = SecondsSince(start);
            lock.lock();
            m_decodeSeconds += seconds;
            m_decoding = false;
            m_decoded[strip] = 1;
            if (++m_stripsDecoded == m_strips) m_decodedAt = SecondsSince(m_start);
            m_changed.notify_all();
            continue;
        }
        if (Ready(m_text)) {
            Append(m_text, false, lock);
            continue;
        }
        if (m_text.inPlace && m_binary.inPlace && m_imageDone) return;
        m_changed.wait(lock);
    }
}

void Pipeline::Append(Stream& stream, bool findRanges, std::unique_lock<std::mutex>& lock) {
    const unsigned first = stream.next;
    unsigned end = first;
    while (end < m_strips && m_decoded[end]) ++end;
    stream.busy = true;
    lock.unlock();

    const auto start = Clock::now();
    const auto width = static_cast<std::size_t>(m_image.width);
    const std::size_t firstPixel = static_cast<std::size_t>(m_reader.FirstRow(first)) * width;
    const std::size_t endPixel =
        static_cast<std::size_t>(m_reader.FirstRow(end - 1) + m_reader.RowCount(end - 1)) * width;
    const Imf::Rgba* pixels = m_image.pixels.get() + firstPixel;
    if (stream.out) {
        try {
            stream.out->Append(pixels, endPixel - firstPixel);
        } catch (const std::exception& error) {
            stream.result = {FailureReason(error)};
            stream.out.reset();  // its temporary goes with it
        }
    }
    if (findRanges) m_ranges.Add(pixels, endPixel - firstPixel);
    const bool last = end == m_strips;
    if (last && &stream == &m_text) PutInPlace(stream, SecondsSince(m_start));
    const double seconds = SecondsSince(start);

    lock.lock();
    stream.busySeconds += seconds;
    stream.next = end;
    stream.busy = false;
    if (last) {
        stream.appended = true;
        if (&stream == &m_text) stream.inPlace = true;
        PutInPlaceInOrder(lock);
    }
    m_changed.notify_all();
}

void Pipeline::PutInPlaceInOrder(std::unique_lock<std::mutex>& lock) {
    if (m_text.inPlace && m_binary.appended && !m_binaryClosing) {
        m_binaryClosing = true;
        lock.unlock();
        PutInPlace(m_binary, SecondsSince(m_start));
        lock.lock();
        m_binary.inPlace = true;
    }
    if (m_binary.inPlace && m_imageWritten && !m_imageClosing) {
        m_imageClosing = true;
        lock.unlock();
        ExportResult result = m_imageFile.PutInPlace();
        const double at = SecondsSince(m_start);
        lock.lock();
        if (m_imageResult.ok()) m_imageResult = result;
        m_imageInPlaceAt = at;
        m_imageDone = true;
    }
}

void Pipeline::WriteCheckImageNow(std::unique_lock<std::mutex>& lock) {
    m_imageStarted = true;
    lock.unlock();
    const auto start = Clock::now();
    ExportResult result;
    try {
        result = WriteCheckImage(m_image, m_image.width, m_image.height, m_ranges, m_imageFile, m_threads);
    } catch (const std::exception& error) {
        m_imageFile.Discard();
        result = {FailureReason(error)};
    }
    const double seconds = SecondsSince(start);
    lock.lock();
    m_imageSeconds = seconds;
    m_imageResult = result;
    if (result.ok()) {
        m_imageWritten = true;
        PutInPlaceInOrder(lock);
    } else {
        m_imageDone = true;  // its temporary is gone
    }
    m_changed.notify_all();
}

void Pipeline::Finish(ConversionReport& report) {
    if (m_decodeFailure) {
        // Nothing of this input is put in place: each temporary goes with its output.
        m_text.out.reset();
        m_binary.out.reset();
        m_imageFile.Discard();
        std::rethrow_exception(m_decodeFailure);
    }
    if (!m_text.result.ok()) report.failures.push_back({report.paths.textPath, m_text.result.error});
    if (!m_binary.result.ok()) report.failures.push_back({report.paths.binaryPath, m_binary.result.error});
    if (!m_imageResult.ok()) report.failures.push_back({report.paths.imagePath, m_imageResult.error});
    report.stageSeconds.emplace_back("decode", m_decodeSeconds);
    report.stageSeconds.emplace_back("text", m_text.busySeconds);
    report.stageSeconds.emplace_back("binary", m_binary.busySeconds);
    report.stageSeconds.emplace_back("check image", m_imageSeconds);
    report.stageSeconds.emplace_back("decoded at", m_decodedAt);
    report.stageSeconds.emplace_back("text done at", m_text.inPlaceAt);
    report.stageSeconds.emplace_back("binary done at", m_binary.inPlaceAt);
    report.stageSeconds.emplace_back("check image done at", m_imageInPlaceAt);
}

}  // namespace

void RunStripPipeline(RgbaFrameReader& reader, const RgbaImage& image, unsigned threads, ConversionReport& report) {
    if (threads < 1) threads = 1;
    Pipeline pipeline(reader, image, threads, report);
    {
        // The jthreads join as this block ends, before the pipeline is finished. A thread that
        // cannot get its state for decoding leaves the work to the others.
        std::vector<std::jthread> helpers;
        for (unsigned i = 1; i < threads; ++i)
            StartThreadOrRunHere(helpers, [&pipeline, &reader] {
                try {
                    const auto worker = reader.NewWorker();
                    pipeline.Work(*worker);
                } catch (const std::exception&) {
                }
            });
        const auto worker = reader.NewWorker();
        pipeline.Work(*worker);
    }
    pipeline.Finish(report);
}

}  // namespace quorvel

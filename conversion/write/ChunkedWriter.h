// The text and binary outputs' shared loop: pixels formatted a chunk at a time straight into the
// output file's buffer.
#pragma once

#include "conversion/write/Exporters.h"
#include "os/Locks.h"
#include "os/Memory.h"
#include "os/OutputFile.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <exception>
#include <memory>
#include <new>
#include <string>
#include <vector>

namespace quorvel {

// An Exporter that starts its file with `headerSize` bytes of `header` and formats each span as it
// comes: formatHalves(halves, n, out) or formatFloats(rgb, n, out) puts n pixels into `out`, which
// has room for n × `halfRoom` (or `floatRoom`) bytes, and returns the end of what it put there.
// So a room is the most bytes a pixel can take, counting what the format may touch beyond them;
// a chunk of pixels fills about one OutputFile buffer.
//
// `expectedBytes` is about what the file will hold in all, its room taken at once (see
// OutputFile::ReserveRoom); 0 when that is not known.
//
// Given a `lender` and `helpers` > 0, a long span is formatted by up to `helpers` threads
// borrowed from it beside the appending one, a chunk each at a time, and each chunk is written by
// the thread that formatted it, in the chunks' order (see Relay): the bytes are the same.
template <typename FormatHalves, typename FormatFloats>
class ChunkedExport final : public Exporter {
public:
    ChunkedExport(const std::string& path, const void* header, std::size_t headerSize, std::size_t halfRoom,
                  FormatHalves formatHalves, std::size_t floatRoom, FormatFloats formatFloats,
                  std::uint64_t expectedBytes, ThreadLender* lender = nullptr, unsigned helpers = 0)
        : m_file(path),
          m_halfRoom(halfRoom),
          m_floatRoom(floatRoom),
          m_formatHalves(formatHalves),
          m_formatFloats(formatFloats),
          m_lender(lender),
          m_helpers(lender ? helpers : 0) {
        m_file.ReserveRoom(expectedBytes);
        m_file.Write(header, headerSize);
    }

    void Append(const PixelSpan& pixels) override {
        if (pixels.halves)
            Format(pixels.halves, 1, pixels.count, m_halfRoom, m_formatHalves);
        else
            Format(pixels.rgb, 3, pixels.count, m_floatRoom, m_formatFloats);
    }

    void Complete() override { m_file.FlushBuffer(); }

    ExportResult PutInPlace() override {
        m_file.Close();
        return {m_file.error()};
    }

private:
    // The fewest chunks a span must have to be formatted on helpers.
    static constexpr std::size_t kRelayFrom = 8;

    template <typename Sample, typename Formatter>
    void Format(const Sample* samples, std::size_t perPixel, std::size_t count, std::size_t room, Formatter& format) {
        const std::size_t pixelsPerChunk = OutputFile::kBufferSize / room;
        if (m_helpers > 0 && count >= kRelayFrom * pixelsPerChunk &&
            FormatOnHelpers(samples, perPixel, count, pixelsPerChunk, room, format))
            return;
        for (std::size_t done = 0; done < count && m_file.ok();) {
            const std::size_t step = std::min(pixelsPerChunk, count - done);
            m_file.Commit(format(samples + perPixel * done, step, m_file.Reserve(step * room)));
            done += step;
        }
    }

    // The chunks of one span, taken in order by whoever runs the relay. A thread formats the
    // chunk it took into a buffer of its own, waits for its turn and writes it: each chunk goes to
    // the system from the core whose cache holds it, and the formatting of the next chunks goes
    // on meanwhile. Measured on 3840×2160 (232 MB of text) on an idle 15-core machine: 42 to
    // 44 ms with two or three threads against 58 ms on one. Writing every chunk from one thread
    // instead took 50 to 57 ms (the copy into the kernel is slower from another core's cache),
    // and sleeping at once for a turn instead of spinning a while 54 to 58 ms (a wake-up for
    // each of the 230 chunks).
    struct Relay {
        std::atomic<std::size_t> next{0};  // the next chunk to take
        std::atomic<std::size_t> turn{0};  // the chunk whose bytes go to the file next
        std::atomic<unsigned> runners{0};  // who has joined, each with a buffer of its own
        std::exception_ptr failure;        // what a write threw (set in a turn, so one at a time)
        Mutex mutex;
        ConditionVariable turned;

        void AwaitTurn(std::size_t chunk) {
            // A turn comes within a chunk's write (some 0.2 ms), so a runner spins for about
            // that long before it sleeps; it only ever runs on a thread that had nothing to do.
            const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(200);
            for (unsigned spins = 1; turn.load(std::memory_order_acquire) != chunk; ++spins) {
                if (spins % 64 == 0 && std::chrono::steady_clock::now() > until) {
                    std::unique_lock lock(mutex);
                    turned.wait(lock, [&] { return turn.load(std::memory_order_acquire) == chunk; });
                    return;
                }
                Pause();
            }
        }
        void PassTurn(std::size_t chunk) {
            {
                std::lock_guard lock(mutex);
                turn.store(chunk + 1, std::memory_order_release);
            }
            turned.notify_all();
        }
        static void Pause() {
#if defined(__x86_64__) || defined(__i386__)
            __builtin_ia32_pause();
#endif
        }
    };

    // Formats and writes the span on the relay; false, with nothing done, when not one thread
    // could get a buffer for it.
    template <typename Sample, typename Formatter>
    bool FormatOnHelpers(const Sample* samples, std::size_t perPixel, std::size_t count, std::size_t pixelsPerChunk,
                         std::size_t room, Formatter& format) {
        // What is buffered goes to the system with the first chunk (see OutputFile::Write).
        if (m_buffers.empty()) m_buffers.resize(m_helpers + 1);
        const std::size_t chunks = (count + pixelsPerChunk - 1) / pixelsPerChunk;
        Relay relay;
        const auto run = [&] {
            const unsigned runner = relay.runners.fetch_add(1);
            if (runner >= m_buffers.size()) return;
            std::unique_ptr<char[]>& buffer = m_buffers[runner];
            if (!buffer) {
                buffer.reset(new (std::nothrow) char[pixelsPerChunk * room]);
                if (!buffer) return;  // the others go on without this thread
                PrepareForWriting(buffer.get(), pixelsPerChunk * room);
            }
            for (std::size_t chunk; (chunk = relay.next.fetch_add(1)) < chunks;) {
                const std::size_t first = chunk * pixelsPerChunk;
                const std::size_t step = std::min(pixelsPerChunk, count - first);
                // After a failure the file takes nothing more: the turns still go round.
                const char* end = m_file.ok() ? format(samples + perPixel * first, step, buffer.get()) : buffer.get();
                relay.AwaitTurn(chunk);
                try {
                    m_file.Write(buffer.get(), static_cast<std::size_t>(end - buffer.get()));
                } catch (...) {
                    // Kept for the appending thread, which fails the output with it.
                    if (!relay.failure) relay.failure = std::current_exception();
                }
                relay.PassTurn(chunk);
            }
        };
        m_lender->Run(run, m_helpers);
        if (relay.failure) std::rethrow_exception(relay.failure);
        // A runner with a buffer takes chunks until none is left; without one it takes none.
        return relay.next.load() != 0;
    }

    OutputFile m_file;
    const std::size_t m_halfRoom;
    const std::size_t m_floatRoom;
    FormatHalves m_formatHalves;
    FormatFloats m_formatFloats;
    ThreadLender* const m_lender;
    const unsigned m_helpers;
    std::vector<std::unique_ptr<char[]>> m_buffers;  // one for each thread of a relay, kept for the next span
};

template <typename FormatHalves, typename FormatFloats>
std::unique_ptr<Exporter> MakeChunkedExport(const std::string& path, const void* header, std::size_t headerSize,
                                            std::size_t halfRoom, FormatHalves formatHalves, std::size_t floatRoom,
                                            FormatFloats formatFloats, std::uint64_t expectedBytes,
                                            ThreadLender* lender = nullptr, unsigned helpers = 0) {
    return std::make_unique<ChunkedExport<FormatHalves, FormatFloats>>(
        path, header, headerSize, halfRoom, formatHalves, floatRoom, formatFloats, expectedBytes, lender, helpers);
}

// Starts `exporter`, feeds it the whole of `image` and puts it in place.
inline ExportResult ExportWhole(std::unique_ptr<Exporter> exporter, const RgbaImage& image) {
    exporter->Append(PixelsOf(image));
    exporter->Complete();
    return exporter->PutInPlace();
}

}  // namespace quorvel

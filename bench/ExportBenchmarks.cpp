// Micro-benchmarks of the three exporters on an in-memory 3840 × 2160 frame, each writing its
// real file into a temporary folder: the whole process's timing hides a slower inner loop behind
// the read and the disk, these do not. Run with --benchmark_repetitions=5 for medians.
//
// The outputs go to a temporary folder rather than /dev/null: an output that fails is removed,
// and nothing here may ever risk removing a device node.
#include "conversion/Exporters.h"
#include "bench/FrameContent.h"
#include "conversion/RgbaImage.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>

namespace {

constexpr int kWidth = 3840;
constexpr int kHeight = 2160;

const quorvel::RgbaImage& Frame() {
    static const quorvel::RgbaImage frame = [] {
        quorvel::RgbaImage image;
        image.width = kWidth;
        image.height = kHeight;
        image.pixels = quorvel::AllocatePixelArray(image.PixelCount());
        quorvel::bench::FillFrame(image.pixels.get(), kWidth, kHeight, 1);
        return image;
    }();
    return frame;
}

// A folder of our own under the system's temporary folder, removed with everything in it at exit.
class TemporaryFolder {
public:
    TemporaryFolder() {
        std::string pattern = (std::filesystem::temp_directory_path() / "quorvel-bench-XXXXXX").string();
        if (mkdtemp(pattern.data())) m_path = pattern;
    }
    ~TemporaryFolder() {
        std::error_code ignored;
        if (!m_path.empty()) std::filesystem::remove_all(m_path, ignored);
    }
    std::string File(const char* name) const { return (std::filesystem::path(m_path) / name).string(); }
    bool ok() const { return !m_path.empty(); }

private:
    std::string m_path;
};

TemporaryFolder& Folder() {
    static TemporaryFolder folder;
    return folder;
}

using Exporter = quorvel::ExportResult (*)(const quorvel::RgbaImage&, std::int32_t, std::int32_t,
                                            const std::string&);

void RunExporter(benchmark::State& state, Exporter exporter, const char* name) {
    const quorvel::RgbaImage& frame = Frame();
    if (!Folder().ok()) {
        state.SkipWithError("cannot create a temporary folder");
        return;
    }
    const std::string path = Folder().File(name);
    // One run outside the timing builds the exporters' tables, which a process pays only once.
    if (!exporter(frame, frame.width, frame.height, path).ok()) {
        state.SkipWithError("the export failed");
        return;
    }
    const auto bytes = static_cast<std::int64_t>(std::filesystem::file_size(path));
    for (auto _ : state) {
        const quorvel::ExportResult result = exporter(frame, frame.width, frame.height, path);
        if (!result.ok()) {
            state.SkipWithError(result.error.c_str());
            break;
        }
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(frame.PixelCount()));
    state.SetBytesProcessed(state.iterations() * bytes);
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
}

void BM_TextExport(benchmark::State& state) {
    RunExporter(state, [](const quorvel::RgbaImage& image, std::int32_t width, std::int32_t height,
                          const std::string& path) { return quorvel::WriteTextExport(image, width, height, path); },
                "frame_txt.txt");
}
void BM_BinaryExport(benchmark::State& state) {
    RunExporter(state, [](const quorvel::RgbaImage& image, std::int32_t width, std::int32_t height,
                          const std::string& path) { return quorvel::WriteBinaryExport(image, width, height, path); },
                "frame_bin.bytes");
}
void BM_CheckImage(benchmark::State& state) {
    RunExporter(state, [](const quorvel::RgbaImage& image, std::int32_t width, std::int32_t height,
                          const std::string& path) { return quorvel::WriteCheckImage(image, width, height, path); },
                "frame_checkimage.png");
}

// Wall time, not CPU time: writing the file is part of each exporter's cost.
BENCHMARK(BM_TextExport)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BinaryExport)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CheckImage)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

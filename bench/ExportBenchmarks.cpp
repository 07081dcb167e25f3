// Micro-benchmarks of the three exporters on an in-memory 3840 × 2160 frame, each writing its
// real file into a temporary folder: the whole process's timing hides a slower inner loop behind
// the read and the disk, these do not. Beside them, the streamed conversion of a 3840 × 2160 ZIP
// file (decoding strips and writing all three outputs from them) on one and on two threads,
// without the process's start and exit. Run with --benchmark_repetitions=5 for medians.
//
// The outputs go to a temporary folder rather than /dev/null: an output that fails is removed,
// and nothing here may ever risk removing a device node.
#include "conversion/write/Exporters.h"
#include "bench/FrameContent.h"
#include "conversion/ConversionRun.h"
#include "conversion/write/PngEncoder.h"
#include "conversion/RgbaImage.h"
#include "os/DebugOutput.h"

#include <ImfRgbaFile.h>
#include <ImfThreading.h>
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>
#include <exception>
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
    const std::string& Path() const { return m_path; }
    bool ok() const { return !m_path.empty(); }

private:
    std::string m_path;
};

TemporaryFolder& Folder() {
    static TemporaryFolder folder;
    return folder;
}

using Exporter = quorvel::ExportResult (*)(const quorvel::RgbaImage&, std::int32_t, std::int32_t, const std::string&);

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
    RunExporter(
        state,
        [](const quorvel::RgbaImage& image, std::int32_t width, std::int32_t height, const std::string& path) {
            return quorvel::WriteTextExport(image, width, height, path);
        },
        "frame_txt.txt");
}
void BM_BinaryExport(benchmark::State& state) {
    RunExporter(
        state,
        [](const quorvel::RgbaImage& image, std::int32_t width, std::int32_t height, const std::string& path) {
            return quorvel::WriteBinaryExport(image, width, height, path);
        },
        "frame_bin.bytes");
}
void BM_CheckImage(benchmark::State& state) {
    if (state.range(0) == 1)
        RunExporter(
            state,
            [](const quorvel::RgbaImage& image, std::int32_t width, std::int32_t height, const std::string& path) {
                return quorvel::WriteCheckImage(image, width, height, path);
            },
            "frame_checkimage.png");
    else
        RunExporter(
            state,
            [](const quorvel::RgbaImage& image, std::int32_t width, std::int32_t height, const std::string& path) {
                return quorvel::WriteCheckImage(image, width, height, path, 2);
            },
            "frame_checkimage.png");
}

// The PNG encoder on the first `rows` rows of the frame (3840 pixels wide, shaded to 8 bits),
// deflated as one piece on one thread or in two pieces on two: where two pieces start to pay is
// the encoder's smallest piece.
void BM_PngPieces(benchmark::State& state) {
    const auto rows = static_cast<std::uint32_t>(state.range(0));
    const auto threads = static_cast<unsigned>(state.range(1));
    const quorvel::RgbaImage& frame = Frame();
    std::vector<std::uint8_t> rgb(std::size_t{kWidth} * rows * 3);
    for (std::size_t i = 0; i < rgb.size() / 3; ++i) {
        const Imf::Rgba& p = frame.pixels[i];
        const float v[3] = {p.r, p.g, p.b};
        for (int c = 0; c < 3; ++c) rgb[3 * i + c] = static_cast<std::uint8_t>(std::clamp(v[c] * 64.0f, 0.0f, 255.0f));
    }
    if (!Folder().ok()) {
        state.SkipWithError("cannot create a temporary folder");
        return;
    }
    const std::string path = Folder().File("pieces.png");
    for (auto _ : state) {
        quorvel::PngRgbEncoder encoder(path, kWidth, rows);
        encoder.WriteAllRows(
            [&](std::uint32_t y, std::uint8_t* row) {
                std::memcpy(row, &rgb[std::size_t{y} * kWidth * 3], kWidth * 3);
            },
            threads, 1);
        if (!encoder.Finish()) {
            state.SkipWithError(encoder.error().c_str());
            break;
        }
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(rgb.size()));
}

// The 3840 × 2160 ZIP frame as OpenEXR's writer stores it, written once into the temporary
// folder; empty when it could not be written (the reason in `error`).
const std::string& ZipFramePath(std::string& error) {
    static std::string failure;
    static const std::string path = []() -> std::string {
        if (!Folder().ok()) {
            failure = "cannot create a temporary folder";
            return {};
        }
        const std::string file = Folder().File("streamed.exr");
        try {
            auto pixels = std::make_unique<Imf::Rgba[]>(static_cast<std::size_t>(kWidth) * kHeight);
            quorvel::bench::FillFrame(pixels.get(), kWidth, kHeight, 1);
            Imf::RgbaOutputFile out(file.c_str(), kWidth, kHeight, Imf::WRITE_RGBA, 1, Imath::V2f(0, 0), 1,
                                    Imf::INCREASING_Y, Imf::ZIP_COMPRESSION);
            out.setFrameBuffer(pixels.get(), 1, kWidth);
            out.writePixels(kHeight);
        } catch (const std::exception& writeError) {
            failure = std::string("cannot write the frame: ") + writeError.what();
            return {};
        }
        return file;
    }();
    error = failure;
    return path;
}

// The streamed conversion as quorvel-convert runs it for one file on `state.range(0)` threads:
// OpenEXR's pool as large as the threads when there are several, none for one.
void BM_StreamedConversion(benchmark::State& state) {
    std::string error;
    const std::string& input = ZipFramePath(error);
    if (input.empty()) {
        state.SkipWithError(error.c_str());
        return;
    }
    const auto threads = static_cast<unsigned>(state.range(0));
    Imf::setGlobalThreadCount(threads > 1 ? static_cast<int>(threads) : 0);
    quorvel::RunOptions options;
    options.streamed = true;
    options.exportThreads = threads;
    options.outputFolder = Folder().Path();
    quorvel::NullDebugOutput debug;
    std::int64_t bytes = 0;
    // One run outside the timing builds the tables and warms the file's pages, as for the exporters.
    const quorvel::ConversionReport first = quorvel::RunConversion(input, debug, options);
    if (!first.Succeeded()) {
        state.SkipWithError(first.inputError.empty() ? quorvel::DescribeFailures(first).c_str()
                                                     : first.inputError.c_str());
        return;
    }
    for (const std::string& output : {first.paths.textPath, first.paths.binaryPath, first.paths.imagePath})
        bytes += static_cast<std::int64_t>(std::filesystem::file_size(output));
    for (auto _ : state) {
        const quorvel::ConversionReport report = quorvel::RunConversion(input, debug, options);
        if (!report.Succeeded()) {
            state.SkipWithError("the conversion failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations() * std::int64_t{kWidth} * kHeight);
    state.SetBytesProcessed(state.iterations() * bytes);
    std::error_code ignored;
    for (const std::string& output : {first.paths.textPath, first.paths.binaryPath, first.paths.imagePath})
        std::filesystem::remove(output, ignored);
}

// Wall time, not CPU time: writing the file is part of each exporter's cost.
BENCHMARK(BM_TextExport)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BinaryExport)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CheckImage)
    ->ArgName("threads")
    ->Arg(1)
    ->Arg(2)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MeasureProcessCPUTime();
BENCHMARK(BM_PngPieces)
    ->ArgNames({"rows", "threads"})
    ->ArgsProduct({{8, 16, 32, 64, 128, 256}, {1, 2}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MeasureProcessCPUTime();
BENCHMARK(BM_StreamedConversion)->ArgName("threads")->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

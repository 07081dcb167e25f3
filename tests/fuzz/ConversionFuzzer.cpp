// The fuzz target: arbitrary bytes, as an OpenEXR file, through the loader and all three
// exporters. Every input must end in a report, never in a crash, a sanitizer report, a hang or a
// leak, and whatever the report says, no output may be left behind that is not whole.
#include "conversion/ConversionRun.h"
#include "conversion/read/ExrHeaderCheck.h"
#include "os/DebugOutput.h"

#include <openexr.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include <unistd.h>

namespace {

namespace fs = std::filesystem;

// A folder for the input and its outputs: $QUORVEL_FUZZ_SCRATCH when the caller provides one
// (and removes it afterwards), otherwise a folder of our own, removed when the fuzzer exits
// normally.
const fs::path& ScratchFolder() {
    static const fs::path folder = [] {
        if (const char* given = std::getenv("QUORVEL_FUZZ_SCRATCH"); given && *given) return fs::path(given);
        std::string pattern = (fs::temp_directory_path() / "quorvel-fuzz-XXXXXX").string();
        if (!mkdtemp(pattern.data())) std::abort();
        std::atexit([] {
            std::error_code ignored;
            fs::remove_all(ScratchFolder(), ignored);
        });
        return fs::path(pattern);
    }();
    return folder;
}

std::uint64_t SizeOf(const std::string& path) {
    std::error_code error;
    const auto size = fs::file_size(path, error);
    return error ? 0 : size;
}

bool Exists(const std::string& path) {
    std::error_code ignored;
    return fs::exists(fs::symlink_status(path, ignored));
}

// The size a binary output states in its header; 0 x 0 when there is none.
struct StatedSize {
    std::int64_t width = 0, height = 0;
};

StatedSize ReadStatedSize(const std::string& path) {
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (!file) return {};
    unsigned char header[8];
    const bool read = std::fread(header, 1, 8, file) == 8;
    std::fclose(file);
    if (!read) return {};
    auto int32 = [&](int at) {
        return static_cast<std::int32_t>(std::uint32_t{header[at]} | std::uint32_t{header[at + 1]} << 8 |
                                         std::uint32_t{header[at + 2]} << 16 | std::uint32_t{header[at + 3]} << 24);
    };
    return {int32(0), int32(4)};
}

// A binary output that is there must be exactly as long as its own size header says.
bool BinaryIsWhole(const std::string& path, const StatedSize& size) {
    return size.width > 0 && size.height > 0 &&
           SizeOf(path) == 8 + 12 * static_cast<std::uint64_t>(size.width * size.height);
}

// The most pixels the file's bytes can decode to, as OpenEXR's C core reads its first header:
// each pixel has at least one sample of two bytes or more (four bytes of sample count for a deep
// one), and no stored byte decodes to more than its compression's largest expansion. A file the
// core cannot read bounds nothing (UINT64_MAX). A conversion that writes more pixels than this
// took its size from something other than the file's bytes: a header read another way, say.
std::uint64_t MostPixelsHeld(const std::uint8_t* data, std::size_t size) {
    struct Bytes {
        const std::uint8_t* data;
        std::size_t size;
    } bytes{data, size};
    exr_context_initializer_t init = EXR_DEFAULT_CONTEXT_INITIALIZER;
    init.user_data = &bytes;
    init.read_fn = [](exr_const_context_t, void* user, void* buffer, std::uint64_t count, std::uint64_t offset,
                      exr_stream_error_func_ptr_t) -> std::int64_t {
        const auto& in = *static_cast<const Bytes*>(user);
        if (offset >= in.size) return 0;
        const std::uint64_t n = count < in.size - offset ? count : in.size - offset;
        std::memcpy(buffer, in.data + offset, n);
        return static_cast<std::int64_t>(n);
    };
    init.size_fn = [](exr_const_context_t, void* user) -> std::int64_t {
        return static_cast<std::int64_t>(static_cast<const Bytes*>(user)->size);
    };
    init.error_handler_fn = [](exr_const_context_t, exr_result_t, const char*) {};
    exr_context_t context = nullptr;
    std::uint64_t most = UINT64_MAX;
    exr_compression_t compression{};
    exr_storage_t storage{};
    const exr_attr_chlist_t* channels = nullptr;
    if (exr_start_read(&context, "input", &init) == EXR_ERR_SUCCESS &&
        exr_get_compression(context, 0, &compression) == EXR_ERR_SUCCESS &&
        exr_get_storage(context, 0, &storage) == EXR_ERR_SUCCESS &&
        exr_get_channels(context, 0, &channels) == EXR_ERR_SUCCESS && channels && channels->num_channels > 0) {
        const quorvel::Expansion expansion = quorvel::LargestExpansion(compression);
        const bool deep = storage == EXR_STORAGE_DEEP_SCANLINE || storage == EXR_STORAGE_DEEP_TILED;
        // Subsampled channels have fewer samples than pixels; a part with only such channels is
        // bounded by its full-resolution ones, if any.
        bool fullResolution = deep;
        for (int c = 0; c < channels->num_channels; ++c)
            fullResolution = fullResolution ||
                             (channels->entries[c].x_sampling == 1 && channels->entries[c].y_sampling == 1);
        if (fullResolution && expansion.numerator > 0)
            most = static_cast<std::uint64_t>(size) * expansion.numerator / expansion.denominator / (deep ? 4 : 2);
    }
    if (context) exr_finish(&context);
    return most;
}

// Tiny files can describe huge valid images (a channel sampled once per line, say), and
// converting one takes seconds; such inputs run once but are kept out of the corpus, so that the
// fuzzer does not spend its time mutating them.
constexpr std::int64_t kLargestKeptPixelCount = 1 << 18;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string input = (ScratchFolder() / "input.exr").string();
    std::FILE* file = std::fopen(input.c_str(), "wb");
    if (!file) std::abort();
    if (size > 0 && std::fwrite(data, 1, size, file) != size) std::abort();
    if (std::fclose(file) != 0) std::abort();

    // Each input is converted twice: whole, on this thread, and streamed on two threads, which
    // decode strips while the outputs are written. Both must keep every rule below, and end alike.
    quorvel::RunOptions streamed;
    streamed.streamed = true;
    streamed.exportThreads = 2;
    const quorvel::RunOptions schedules[] = {{}, streamed};
    const quorvel::OutputPaths paths = quorvel::DeriveOutputPaths(input);
    const std::string outputs[] = {paths.textPath, paths.binaryPath, paths.imagePath};
    StatedSize stated{};
    std::optional<quorvel::ConversionReport::Outcome> firstOutcome;
    const std::uint64_t mostPixels = MostPixelsHeld(data, size);
    for (const quorvel::RunOptions& options : schedules) {
        quorvel::NullDebugOutput debug;
        const quorvel::ConversionReport report = quorvel::RunConversion(input, debug, options);
        if (report.outcome != quorvel::ConversionReport::Outcome::Converted) {
            // A refused input writes nothing, and says why.
            if (report.inputError.empty()) __builtin_trap();
            for (const std::string& output : outputs)
                if (Exists(output)) __builtin_trap();
        } else {
            // Every output is there and whole, or reported and gone.
            for (const std::string& output : outputs) {
                bool failed = false;
                for (const quorvel::OutputFailure& failure : report.failures) failed = failed || failure.path == output;
                if (failed == Exists(output)) __builtin_trap();
            }
        }
        stated = ReadStatedSize(paths.binaryPath);
        if (Exists(paths.binaryPath) && !BinaryIsWhole(paths.binaryPath, stated)) __builtin_trap();
        // No more pixels written than the file's bytes can hold.
        if (Exists(paths.binaryPath) && static_cast<std::uint64_t>(stated.width * stated.height) > mostPixels)
            __builtin_trap();
        for (const std::string& output : outputs) std::remove(output.c_str());
        // The same bytes are not required: for some damaged files OpenEXR's C++ reader succeeds
        // but leaves samples as its own buffers held them (the fuzzer found a one-line file whose
        // outputs changed with the memory's earlier contents), so two runs of one such file need
        // not agree. The suite compares the schedules' bytes on files that are whole.
        if (firstOutcome && *firstOutcome != report.outcome) __builtin_trap();
        firstOutcome = report.outcome;
        // And no temporary is left behind.
        for (const auto& entry : fs::directory_iterator(ScratchFolder()))
            if (entry.path().filename() != "input.exr") __builtin_trap();
    }
    return stated.width * stated.height > kLargestKeptPixelCount ? -1 : 0;
}

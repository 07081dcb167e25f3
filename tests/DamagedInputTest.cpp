// Damaged inputs: each is refused with its file's name and a reason, quickly and in little
// memory, and nothing is written for it.
#include "conversion/ConversionRun.h"
#include "tests/support/DamagedFiles.h"
#include "conversion/read/ExrChannels.h"
#include "conversion/read/ExrLoader.h"
#include "tests/support/TestSupport.h"

#include <ImfBoxAttribute.h>
#include <ImfChannelList.h>
#include <ImfChromaticitiesAttribute.h>
#include <ImfDeepImageStateAttribute.h>
#include <ImfDoubleAttribute.h>
#include <ImfEnvmapAttribute.h>
#include <ImfFloatVectorAttribute.h>
#include <ImfFrameBuffer.h>
#include <ImfIDManifestAttribute.h>
#include <ImfIntAttribute.h>
#include <ImfKeyCodeAttribute.h>
#include <ImfMatrixAttribute.h>
#include <ImfMultiPartOutputFile.h>
#include <ImfOutputPart.h>
#include <ImfPartType.h>
#include <ImfPreviewImageAttribute.h>
#include <ImfRationalAttribute.h>
#include <ImfRgbaFile.h>
#include <ImfStringAttribute.h>
#include <ImfStringVectorAttribute.h>
#include <ImfThreading.h>
#include <ImfTimeCodeAttribute.h>
#include <ImfVecAttribute.h>

#include <gtest/gtest.h>

#include <optional>
#include <cstdio>
#include <cstring>
#include <random>

#ifndef _WIN32
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace quorvel {
namespace {

using test::DamagedFile;
using test::ExrFixture;
using test::FilesIn;
using test::RecordingDebugOutput;
using test::SameBits;
using test::ScratchDir;
namespace fs = std::filesystem;

// Runs `input` and checks that it failed as `outcome` (unreadable or out of memory when none is
// given), naming the file, with `reason` in the message, and that the folder holds nothing but
// the input afterwards.
void ExpectRefused(const ScratchDir& dir, const std::string& name, std::optional<ConversionReport::Outcome> outcome,
                   const std::string& reason) {
    const std::string input = dir.File(name);
    RecordingDebugOutput debug;
    const ConversionReport report = RunConversion(input, debug);
    const std::string message = DescribeFailures(report);
    if (outcome)
        EXPECT_EQ(report.outcome, *outcome) << name << ": " << message;
    else
        EXPECT_TRUE(report.outcome == ConversionReport::Outcome::InputUnreadable ||
                    report.outcome == ConversionReport::Outcome::OutOfMemory)
            << name << ": " << message;
    EXPECT_NE(message.find("\"" + input + "\""), std::string::npos) << message;
    EXPECT_NE(message.find(reason), std::string::npos) << message;
    EXPECT_EQ(FilesIn(dir.path()), std::vector<std::string>{name});
}

TEST(DamagedInput, IsRefusedByNameWithItsReasonAndWritesNothing) {
    for (const DamagedFile& damaged : test::MakeDamagedFiles()) {
        SCOPED_TRACE(damaged.name);
        ScratchDir dir;
        test::WriteFileBytes(dir.File(damaged.name), damaged.bytes);
        ExpectRefused(dir, damaged.name, damaged.outcome, damaged.reason);
    }
}

// A chosen part is read from its own header: a later part that claims more than the file holds
// is refused as the first part would be, before a pixel array is made for it.
TEST(DamagedInput, AChosenLaterPartIsRefusedWhenItClaimsMoreThanTheFileHolds) {
    for (const DamagedFile& damaged : test::MakeDamagedFiles()) {
        if (damaged.name != "second-part-sixteen-million-wide.exr") continue;
        ScratchDir dir;
        const std::string input = dir.File(damaged.name);
        test::WriteFileBytes(input, damaged.bytes);
        for (const char* part : {"1", "b"}) {
            RunOptions options;
            options.channels.part = part;
            RecordingDebugOutput debug;
            const ConversionReport report = RunConversion(input, debug, options);
            EXPECT_EQ(report.outcome, ConversionReport::Outcome::InputUnreadable) << part;
            EXPECT_NE(DescribeFailures(report).find(damaged.reason), std::string::npos) << DescribeFailures(report);
            EXPECT_EQ(FilesIn(dir.path()), std::vector<std::string>{damaged.name});
        }
        return;
    }
    FAIL() << "no damaged file with a later part";
}

TEST(DamagedInput, AFileCutShortAnywhereIsRefused) {
    struct Storage {
        Imf::Compression compression;
        bool tiled;
    };
    const Storage storages[] = {
        {Imf::NO_COMPRESSION, false}, {Imf::ZIP_COMPRESSION, false}, {Imf::PIZ_COMPRESSION, true}};
    std::mt19937 random(7);
    for (const Storage& storage : storages) {
        ExrFixture fixture = ExrFixture::Generated(37, 23, [&](int x, int y) {
            return Imf::Rgba(float(x) / 37.0f, float(y), float(random() % 1000) / 100.0f, 1.0f);
        });
        fixture.compression = storage.compression;
        fixture.tiled = storage.tiled;
        const std::string whole = test::ExrBytes(fixture);
        // Every length through the header and the chunk table, where each field is parsed, then
        // lengths spread over the pixel data, and the file one byte short.
        std::vector<std::size_t> lengths;
        const std::size_t tableEnd = test::HeaderEnd(whole) + 128;
        for (std::size_t length = 0; length < tableEnd; ++length) lengths.push_back(length);
        for (std::size_t step = 1; step < 64; ++step)
            lengths.push_back(tableEnd + (whole.size() - tableEnd) * step / 64);
        lengths.push_back(whole.size() - 1);

        ScratchDir dir;
        for (std::size_t length : lengths) {
            SCOPED_TRACE(testing::Message() << "compression " << storage.compression << ", cut to " << length << " of "
                                            << whole.size() << " bytes");
            test::WriteFileBytes(dir.File("cut.exr"), whole.substr(0, length));
            ExpectRefused(dir, "cut.exr", ConversionReport::Outcome::InputUnreadable, "");
            if (HasFailure()) return;  // one length is enough to see what went wrong
        }
    }
}

// Every kind of attribute the library writes, so that the header walk that guards the library
// must take each exactly as the library reads it.
void AddEveryAttribute(Imf::Header& header) {
    header.insert("aString", Imf::StringAttribute("frame 42"));
    header.insert("aStringVector", Imf::StringVectorAttribute({"a", "", "longer string"}));
    header.insert("aFloatVector", Imf::FloatVectorAttribute({1.0f, 2.5f, -3.0f}));
    header.insert("anInt", Imf::IntAttribute(7));
    header.insert("aDouble", Imf::DoubleAttribute(0.125));
    header.insert("aBox2f", Imf::Box2fAttribute(Imath::Box2f(Imath::V2f(0, 1), Imath::V2f(2, 3))));
    header.insert("aV2i", Imf::V2iAttribute(Imath::V2i(1, 2)));
    header.insert("aV2d", Imf::V2dAttribute(Imath::V2d(1, 2)));
    header.insert("aV3i", Imf::V3iAttribute(Imath::V3i(1, 2, 3)));
    header.insert("aV3f", Imf::V3fAttribute(Imath::V3f(1, 2, 3)));
    header.insert("aV3d", Imf::V3dAttribute(Imath::V3d(1, 2, 3)));
    header.insert("aM33f", Imf::M33fAttribute(Imath::M33f()));
    header.insert("aM33d", Imf::M33dAttribute(Imath::M33d()));
    header.insert("aM44f", Imf::M44fAttribute(Imath::M44f()));
    header.insert("aM44d", Imf::M44dAttribute(Imath::M44d()));
    header.insert("aRational", Imf::RationalAttribute(Imf::Rational(24000, 1001)));
    header.insert("aKeyCode", Imf::KeyCodeAttribute(Imf::KeyCode(1, 2, 3, 4, 5, 4, 64)));
    header.insert("aTimeCode", Imf::TimeCodeAttribute(Imf::TimeCode(1, 2, 3, 4)));
    header.insert("someChromaticities", Imf::ChromaticitiesAttribute(Imf::Chromaticities()));
    header.insert("anEnvmap", Imf::EnvmapAttribute(Imf::ENVMAP_CUBE));
    header.insert("aDeepImageState", Imf::DeepImageStateAttribute(Imf::DIS_TIDY));
    Imf::PreviewImage preview(3, 2);
    header.insert("aPreview", Imf::PreviewImageAttribute(preview));
    Imf::IDManifest::ChannelGroupManifest group;
    group.setChannel("id");
    group.setComponent("name");
    group.insert(1, "one");
    Imf::IDManifest manifest;
    manifest.add(group);
    header.insert("anIdManifest", Imf::IDManifestAttribute(manifest));
    header.insert("zLast", Imf::StringAttribute("written after all the others"));
}

TEST(DamagedInput, TheHeaderCheckPassesEveryKindOfAttributeAndEveryPart) {
    ScratchDir dir;
    const ExrFixture fixture = ExrFixture::Generated(5, 4, [](int x, int y) { return Imf::Rgba(x, y, x * y, 1.0f); });
    const Imath::Box2i window(Imath::V2i(0, 0), Imath::V2i(4, 3));
    auto expectLoads = [&](const std::string& path) {
        RgbaImage image;
        std::int32_t width = 0, height = 0;
        RecordingDebugOutput debug;
        ReadRgbaImage(path.c_str(), image, width, height, debug);
        ASSERT_EQ(image.PixelCount(), fixture.pixels.size());
        for (std::size_t i = 0; i < fixture.pixels.size(); ++i)
            ASSERT_TRUE(SameBits(image.pixels[i], fixture.pixels[i])) << path << ": pixel " << i;
    };

    Imf::Header single(window, window);
    AddEveryAttribute(single);
    {
        Imf::RgbaOutputFile file(dir.File("attributes.exr").c_str(), single, Imf::WRITE_RGBA);
        file.setFrameBuffer(fixture.pixels.data(), 1, 5);
        file.writePixels(4);
    }
    expectLoads(dir.File("attributes.exr"));

    // Two parts, the first one read; the walk must pass both headers and the list's end.
    std::vector<Imf::Header> headers(2, Imf::Header(window, window));
    for (int part = 0; part < 2; ++part) {
        headers[part].setName(part == 0 ? "beauty" : "other");
        headers[part].setType(Imf::SCANLINEIMAGE);
        for (const char* channel : {"R", "G", "B", "A"})
            headers[part].channels().insert(channel, Imf::Channel(Imf::HALF));
    }
    AddEveryAttribute(headers[1]);
    {
        Imf::MultiPartOutputFile file(dir.File("parts.exr").c_str(), headers.data(), 2);
        for (int part = 0; part < 2; ++part) {
            Imf::OutputPart out(file, part);
            Imf::FrameBuffer buffer;
            char* base = const_cast<char*>(reinterpret_cast<const char*>(fixture.pixels.data()));
            const char* names[] = {"R", "G", "B", "A"};
            for (int c = 0; c < 4; ++c)
                buffer.insert(names[c],
                              Imf::Slice(Imf::HALF, base + c * sizeof(half), sizeof(Imf::Rgba), 5 * sizeof(Imf::Rgba)));
            out.setFrameBuffer(buffer);
            out.writePixels(4);
        }
    }
    expectLoads(dir.File("parts.exr"));

    // The same two parts with the last attribute of the second header damaged.
    const std::string parts = test::ReadFileBytes(dir.File("parts.exr"));
    const std::string marker = std::string("zLast") + '\0' + "string" + '\0';
    const std::size_t at = parts.find(marker);
    ASSERT_NE(at, std::string::npos);
    std::string damaged = parts;
    damaged.replace(at + marker.size(), 4, std::string("\xff\xff\xff\x7f", 4));
    test::WriteFileBytes(dir.File("damaged-part.exr"), damaged);
    RgbaImage image;
    std::int32_t width = 0, height = 0;
    RecordingDebugOutput debug;
    try {
        ReadRgbaImage(dir.File("damaged-part.exr").c_str(), image, width, height, debug);
        ADD_FAILURE() << "the damaged second header was not noticed";
    } catch (const InputReadError& error) {
        EXPECT_NE(std::string(error.what()).find("'zLast', type 'string': Invalid size 2147483647"), std::string::npos)
            << error.what();
    }
}

// The checks of deep parts pass whole deep files: they convert into what the library's own RGBA
// reader composites from them.
TEST(DamagedInput, TheHeaderCheckPassesWholeDeepFiles) {
    for (Imf::Compression compression : {Imf::NO_COMPRESSION, Imf::RLE_COMPRESSION, Imf::ZIPS_COMPRESSION}) {
        SCOPED_TRACE(testing::Message() << "compression " << compression);
        ScratchDir dir;
        const std::string path = dir.File("deep.exr");
        test::WriteFileBytes(path, test::DeepExrBytes(7, 5, compression));
        std::vector<Imf::Rgba> expected(35);
        {
            Imf::RgbaInputFile file(path.c_str());
            file.setFrameBuffer(expected.data(), 1, 7);
            file.readPixels(0, 4);
        }
        RgbaImage image;
        std::int32_t width = 0, height = 0;
        RecordingDebugOutput debug;
        ReadRgbaImage(path.c_str(), image, width, height, debug);
        ASSERT_EQ(width, 7);
        ASSERT_EQ(height, 5);
        for (std::size_t i = 0; i < expected.size(); ++i) {
            ASSERT_TRUE(SameBits(image.pixels[i], expected[i])) << "pixel " << i;
            ASSERT_NE(float(expected[i].a), 0.0f) << "pixel " << i << ": nothing composited";
        }
    }
}

// Reading the first and last scan lines ahead, which large images do, changes nothing of what
// any storage delivers, and makes a file cut short fail before its pixels are allocated.
TEST(DamagedInput, ReadingTheEdgeLinesFirstChangesNothingAndSparesTheAllocation) {
    struct Storage {
        Imf::Compression compression;
        bool tiled;
        Imf::LevelMode levels;
        Imf::RgbaChannels channels;
    };
    const Storage storages[] = {
        {Imf::NO_COMPRESSION, false, Imf::ONE_LEVEL, Imf::WRITE_RGBA},
        {Imf::ZIP_COMPRESSION, false, Imf::ONE_LEVEL, Imf::WRITE_RGB},
        {Imf::DWAB_COMPRESSION, false, Imf::ONE_LEVEL, Imf::WRITE_RGBA},
        {Imf::PIZ_COMPRESSION, false, Imf::ONE_LEVEL, Imf::WRITE_YC},  // chroma from neighbouring lines
        {Imf::PIZ_COMPRESSION, true, Imf::MIPMAP_LEVELS, Imf::WRITE_RGBA},
        {Imf::ZIP_COMPRESSION, true, Imf::ONE_LEVEL, Imf::WRITE_YA},
    };
    std::mt19937 random(5);
    ScratchDir dir;
    for (const Storage& storage : storages) {
        SCOPED_TRACE(testing::Message() << "compression " << storage.compression << (storage.tiled ? " tiled" : "")
                                        << ", channels " << storage.channels);
        ExrFixture fixture = ExrFixture::Generated(38, 300, [&](int x, int y) {
            return Imf::Rgba(float(x + y) / 64.0f, float(random() % 64), float(y % 7), float(x % 3));
        });
        fixture.minX = -4;  // even, as chroma subsampling requires
        fixture.minY = 12;
        fixture.compression = storage.compression;
        fixture.tiled = storage.tiled;
        fixture.levels = storage.levels;
        fixture.channels = storage.channels;
        const std::string path = dir.File("edges.exr");

        // Read as halves, and as full floats (into image.rgb, but for luminance).
        for (const bool fullFloat : {false, true}) {
            SCOPED_TRACE(fullFloat ? "full float" : "halves");
            test::WriteExr(path, fixture);
            ChannelSelection selection;
            selection.fullFloat = fullFloat;
            std::vector<std::string> warnings;
            RgbaImage plain, probed;
            std::int32_t width = 0, height = 0;
            RecordingDebugOutput debug;
            ReadRgbaImage(path.c_str(), selection, plain, width, height, debug, warnings, UINT64_MAX);
            ReadRgbaImage(path.c_str(), selection, probed, width, height, debug, warnings, 0);
            ASSERT_EQ(probed.PixelCount(), plain.PixelCount());
            ASSERT_EQ(probed.rgb != nullptr, plain.rgb != nullptr);
            if (plain.rgb)
                ASSERT_EQ(std::memcmp(probed.rgb.get(), plain.rgb.get(), 3 * sizeof(float) * plain.PixelCount()), 0);
            else
                for (std::size_t i = 0; i < plain.PixelCount(); ++i)
                    ASSERT_TRUE(SameBits(probed.pixels[i], plain.pixels[i])) << "pixel " << i;

            // Cut short within the full-size level: both lose its last lines, but only the plain
            // read allocates first. Uncompressed, the header check already sees that the samples
            // cannot be in what is left, and neither read allocates.
            const std::string whole = test::ReadFileBytes(path);
            test::WriteFileBytes(path, whole.substr(0, whole.size() * 6 / 10));
            RgbaImage cutPlain, cutProbed;
            EXPECT_THROW(ReadRgbaImage(path.c_str(), selection, cutPlain, width, height, debug, warnings, UINT64_MAX),
                         InputReadError);
            EXPECT_THROW(ReadRgbaImage(path.c_str(), selection, cutProbed, width, height, debug, warnings, 0),
                         InputReadError);
            const bool plainAllocated = cutPlain.pixels != nullptr || cutPlain.rgb != nullptr;
            if (storage.compression == Imf::NO_COMPRESSION) {
                EXPECT_FALSE(plainAllocated);
                try {
                    ReadRgbaImage(path.c_str(), selection, cutPlain, width, height, debug, warnings, UINT64_MAX);
                } catch (const InputReadError& error) {
                    EXPECT_NE(std::string(error.what()).find("decode to at most"), std::string::npos) << error.what();
                }
            } else {
                EXPECT_TRUE(plainAllocated);
            }
            EXPECT_EQ(cutProbed.pixels, nullptr);
            EXPECT_EQ(cutProbed.rgb, nullptr);
        }
    }
}

#ifndef _WIN32
// POSIX only: the memory checks run the conversion in a child process under resource limits.
// The peak of the process's address space in KiB, as the kernel counts it.
long PeakVirtualKiB() {
    std::FILE* status = std::fopen("/proc/self/status", "r");
    if (!status) return -1;
    long kib = -1;
    char line[256];
    while (std::fgets(line, sizeof line, status))
        if (std::sscanf(line, "VmPeak: %ld kB", &kib) == 1) break;
    std::fclose(status);
    return kib;
}

// AddressSanitizer reserves terabytes of shadow memory up front, so the address-space limit is
// left out in sanitizer builds; the growth and resident checks still apply there.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kLimitAddressSpace = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kLimitAddressSpace = false;
#else
constexpr bool kLimitAddressSpace = true;
#endif
#else
constexpr bool kLimitAddressSpace = true;
#endif

// Converts `input` in a child process, with `threads` threads in OpenEXR's pool (as
// quorvel-convert -j gives it) and at most 3 GiB of address space, and checks that it ended as
// `outcome` (any refusal when none is given) with `reason` in its message, refused by the
// loader's own checks rather than by an allocation that failed under the limit, without taking
// much memory: the child's peak resident size is taken from the kernel, and its address space
// may not grow by more than the limit either. The child gets 60 seconds.
void ExpectFailsInLittleMemory(const std::string& input, std::optional<ConversionReport::Outcome> outcome,
                               const std::string& reason, int threads) {
    constexpr long kLimitKiB = 512 * 1024;  // a damaged header used to cost over 2 GiB
    const pid_t child = fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
        alarm(60);
        if (kLimitAddressSpace) {
            const rlimit limit{rlim_t{3} << 30, rlim_t{3} << 30};
            if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(4);
        }
        Imf::setGlobalThreadCount(threads);
        test::RecordingDebugOutput debug;
        const long before = PeakVirtualKiB();
        const ConversionReport report = RunConversion(input, debug);
        const long after = PeakVirtualKiB();
        const std::string message = DescribeFailures(report);
        const bool expected = outcome ? report.outcome == *outcome
                                      : report.outcome != ConversionReport::Outcome::Converted;
        const bool ownWords = message.find(reason) != std::string::npos &&
                              message.find("bad_alloc") == std::string::npos &&
                              message.find("allocate") == std::string::npos;
        _exit(!expected ? 1 : before < 0 || after - before >= kLimitKiB ? 2 : !ownWords ? 3 : 0);
    }
    int status = 0;
    rusage usage{};
    pid_t ended = 0;
    for (int waited = 0; waited < 6000 && ended == 0; ++waited) {  // 60 s in steps of 10 ms
        ended = wait4(child, &status, WNOHANG, &usage);
        if (ended == 0) usleep(10000);
    }
    if (ended == 0) {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
        FAIL() << input << ": still running after 60 s, stopped";
    }
    ASSERT_EQ(ended, child);
    ASSERT_TRUE(WIFEXITED(status)) << input << ": status " << status;
    EXPECT_EQ(WEXITSTATUS(status), 0) << input << " at " << threads
                                      << " threads: 1: unexpected outcome, 2: address space grew too much, "
                                         "3: not refused in the loader's own words, 4: no limit";
    EXPECT_LT(usage.ru_maxrss, kLimitKiB) << input << ": peak resident size in KiB";
}

TEST(DamagedInput, NeverTakesMuchMemory) {
    for (const DamagedFile& damaged : test::MakeDamagedFiles()) {
        ScratchDir dir;
        test::WriteFileBytes(dir.File(damaged.name), damaged.bytes);
        for (int threads : {0, 2})
            ExpectFailsInLittleMemory(dir.File(damaged.name), damaged.outcome, damaged.reason, threads);
    }
}

// Inputs the fuzzer found, kept as it wrote them.
TEST(DamagedInput, FuzzFindingsStayFixed) {
    int found = 0;
    for (const auto& entry : fs::directory_iterator(QUORVEL_TEST_DATA "/fuzz")) {
        ++found;
        ScratchDir dir;
        fs::copy_file(entry.path(), dir.File("finding.exr"));
        SCOPED_TRACE(entry.path().filename().string());
        for (int threads : {0, 2}) ExpectFailsInLittleMemory(dir.File("finding.exr"), std::nullopt, "", threads);
        ExpectRefused(dir, "finding.exr", std::nullopt, "");
    }
    EXPECT_GT(found, 0);
}
#endif  // _WIN32

}  // namespace
}  // namespace quorvel

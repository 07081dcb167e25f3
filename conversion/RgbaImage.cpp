#include "conversion/RgbaImage.h"

#include "os/Memory.h"

#include <cstdlib>
#include <new>

#ifdef _WIN32
#include <malloc.h>
#else
#include <sys/mman.h>
#endif

namespace quorvel {

namespace {

#ifndef _WIN32
// Transparent huge pages come in 2 MiB; the kernel uses them only for whole, aligned ones.
constexpr std::size_t kLargePage = std::size_t{2} << 20;
#endif

void* Allocate(std::size_t count, std::size_t itemSize, [[maybe_unused]] bool largePages) {
    if (count > SIZE_MAX / itemSize) throw std::bad_alloc();
    const std::size_t size = count * itemSize > 0 ? count * itemSize : 1;
#ifdef _WIN32
    void* memory = _aligned_malloc(size, 64);
    if (!memory) throw std::bad_alloc();
#else
    void* memory = nullptr;
    const bool large = largePages && size >= kLargePage;
    if (posix_memalign(&memory, large ? kLargePage : 64, size) != 0) throw std::bad_alloc();
    // Only advice: where the system has no large pages the array is as good as any other.
    if (large) madvise(memory, size / kLargePage * kLargePage, MADV_HUGEPAGE);
#endif
    return memory;
}

void Free(void* memory) noexcept {
#ifdef _WIN32
    _aligned_free(memory);
#else
    std::free(memory);
#endif
}

}  // namespace

PixelArray AllocatePixelArray(std::size_t count, bool largePages) {
    return PixelArray(static_cast<Imf::Rgba*>(Allocate(count, sizeof(Imf::Rgba), largePages)));
}

void PixelArrayDeleter::operator()(Imf::Rgba* pixels) const noexcept { Free(pixels); }

FloatArray AllocateFloatArray(std::size_t count, bool largePages) {
    return FloatArray(static_cast<float*>(Allocate(count, sizeof(float), largePages)));
}

void FloatArrayDeleter::operator()(float* samples) const noexcept { Free(samples); }

void PrepareRowsForWriting(const RgbaImage& image, std::int32_t first, std::int32_t count) noexcept {
#ifdef _WIN32
    const std::size_t width = static_cast<std::size_t>(image.width);
    const std::size_t firstPixel = static_cast<std::size_t>(first) * width;
    const std::size_t pixels = static_cast<std::size_t>(count) * width;
    if (image.pixels)
        PrepareForWriting(image.pixels.get() + firstPixel, pixels * sizeof(Imf::Rgba));
    else if (image.rgb)
        PrepareForWriting(image.rgb.get() + 3 * firstPixel, pixels * 3 * sizeof(float));
#else
    // Laid out for large pages (see Allocate): a fault is taken a large page at a time.
    (void)image;
    (void)first;
    (void)count;
#endif
}

}  // namespace quorvel

#include "conversion/RgbaImage.h"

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

}  // namespace

PixelArray AllocatePixelArray(std::size_t count) {
    if (count > SIZE_MAX / sizeof(Imf::Rgba)) throw std::bad_alloc();
    const std::size_t size = count * sizeof(Imf::Rgba) > 0 ? count * sizeof(Imf::Rgba) : 1;
#ifdef _WIN32
    void* memory = _aligned_malloc(size, 64);
    if (!memory) throw std::bad_alloc();
#else
    void* memory = nullptr;
    const bool large = size >= kLargePage;
    if (posix_memalign(&memory, large ? kLargePage : 64, size) != 0) throw std::bad_alloc();
    // Only advice: where the system has no large pages the array is as good as any other.
    if (large) madvise(memory, size / kLargePage * kLargePage, MADV_HUGEPAGE);
#endif
    return PixelArray(static_cast<Imf::Rgba*>(memory));
}

void PixelArrayDeleter::operator()(Imf::Rgba* pixels) const noexcept {
#ifdef _WIN32
    _aligned_free(pixels);
#else
    std::free(pixels);
#endif
}

}  // namespace quorvel

// Memory about to be written whole.
#pragma once

#include <cstddef>

namespace quorvel {

// Has the pages of `size` bytes at `memory`, which the caller is about to write whole, made
// present in one call rather than at a fault each as they are first written. On a virtual
// machine a page fault is dear: about 12 µs a page on the one the benchmark runs on, where
// pages made present at once cost half that in all. On Windows they are locked and unlocked,
// which under Wine there costs 0.6× the faults. Only advice: where the system has no such call
// (or refuses it) the pages are faulted in as before. Whole pages only: the bytes at either end
// that share a page with other memory are left alone.
void PrepareForWriting(void* memory, std::size_t size) noexcept;

}  // namespace quorvel

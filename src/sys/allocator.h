#pragma once

// How the C allocator behaves in a small process that runs for months: memory taken for a
// burst (a host that briefly ran thousands of processes) should go back to the system
// once the burst is over, and idle threads should not each keep memory of their own.

namespace hux::sys {

// Call once, first thing in main, before any task starts. With glibc: one malloc arena
// for all threads (the default makes one per thread, each keeping its own free memory;
// the tasks allocate little and seldom, so they do not contend), and a fixed mmap
// threshold, so that big buffers are mapped and unmapped on their own instead of the
// threshold creeping up after the first big free and later big buffers staying in the
// heap. Elsewhere nothing: FreeBSD's allocator gives freed memory back on its own.
void TuneAllocatorForFootprint();

// Gives free memory of the heap back to the system (glibc's malloc_trim); for the end of
// a burst, not for every tick. Nothing elsewhere.
void ReturnFreeMemory();

}  // namespace hux::sys

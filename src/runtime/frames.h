#pragma once

#include <cstddef>
#include <cstdint>

namespace hux::runtime {

// Stacks by the frame-pointer chain. The agent is built with frame pointers kept
// (-fno-omit-frame-pointer), so a walk is a loop of two loads per frame: cheap enough for
// an allocation hook and safe inside a signal handler, where an unwinder reading DWARF
// tables is not. Frames of code built without frame pointers (the C and C++ libraries)
// end or shorten a walk; they never make it read outside the thread's stack, because every
// frame address is checked against the bounds recorded for the thread.
//
// The runtime and the profiler are also built without sibling-call optimisation, so that no
// frame of theirs is replaced by a tail call and the frames a hook leaves out are the same
// in every build.
//
// Addresses are given as call sites: a return address minus one, so that each one falls
// inside the calling function even when the call is the function's last instruction.

inline constexpr int kMaxFrames = 64;

// The calling thread's stack, innermost first, without CallerFrames itself and `skip`
// more frames. Not for signal handlers (the first call on a thread may look up the
// thread's stack bounds).
int CallerFrames(std::uintptr_t* out, int max, int skip = 0);

// The stack of an interrupted thread from the registers saved for a signal handler: `pc`
// first, then the callers found from `fp`. Async-signal-safe; reads only the thread's own
// stack between `sp` and its recorded top. `code` is the address range of the code built
// with frame pointers (the program's own): a frame whose return address leaves it ends the
// walk, and when `pc` lies outside it (a C library function, which may use the frame
// pointer register for data) the walk goes on from the first return address into `code`
// found above `sp` and the first believable frame record above that. Gives `pc` alone on
// a thread whose stack bounds were never recorded.
struct CodeRange {
  std::uintptr_t lo = 0;
  std::uintptr_t hi = 0;
  bool Contains(std::uintptr_t a) const { return a >= lo && a < hi; }
};
int SignalFrames(std::uintptr_t pc, std::uintptr_t fp, std::uintptr_t sp, CodeRange code,
                 std::uintptr_t* out, int max);

// Records the calling thread's stack bounds for SignalFrames. Tasks do it when they start.
void NoteThreadStack();

// The calling thread's stack bounds from the thread library; false when it cannot tell.
bool ThreadStackBounds(std::uintptr_t& lo, std::uintptr_t& hi);

}  // namespace hux::runtime

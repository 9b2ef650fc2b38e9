#include "runtime/frames.h"

namespace hux::runtime {

namespace {

// Zero-initialised, so reading them in a signal handler needs no TLS constructor.
thread_local std::uintptr_t tlsStackLo = 0;
thread_local std::uintptr_t tlsStackHi = 0;

// Follows saved frame pointers from `fp`: [fp] is the caller's frame pointer, [fp + 8] the
// return address. Callers' frames lie higher on the stack, so the chain must rise. With
// `out` null it only counts the frames.
__attribute__((no_sanitize("address", "thread", "undefined"))) int walk(
    std::uintptr_t fp, std::uintptr_t lo, std::uintptr_t hi, const CodeRange* code,
    std::uintptr_t* out, int n, int max, int skip) {
  while (n < max && fp >= lo && fp <= hi - 2 * sizeof(std::uintptr_t) &&
         fp % sizeof(std::uintptr_t) == 0) {
    const auto* frame = reinterpret_cast<const std::uintptr_t*>(fp);
    std::uintptr_t next = frame[0];
    std::uintptr_t ret = frame[1];
    if (ret == 0) {
      break;
    }
    if (skip > 0) {
      --skip;
    } else {
      if (out != nullptr) {
        out[n] = ret - 1;
      }
      ++n;
    }
    if (next <= fp || (code != nullptr && !code->Contains(ret))) {
      break;
    }
    fp = next;
  }
  return n;
}

}  // namespace

void NoteThreadStack() {
  std::uintptr_t lo = 0;
  std::uintptr_t hi = 0;
  if (ThreadStackBounds(lo, hi)) {
    tlsStackLo = lo;
    tlsStackHi = hi;
  }
}

__attribute__((noinline)) int CallerFrames(std::uintptr_t* out, int max, int skip) {
  if (tlsStackHi == 0) {
    NoteThreadStack();
  }
  auto fp = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
  if (tlsStackHi == 0) {
    return 0;  // without bounds a walk could read past the stack
  }
  return walk(fp, tlsStackLo, tlsStackHi, nullptr, out, 0, max, skip);
}

// Whether a frame record at `a` starts a believable chain: within the live stack, a
// return address into `code`, and callers' records rising from there for a few frames (or
// the chain leaving `code`, as it does at the thread's start routine).
static __attribute__((no_sanitize("address", "thread", "undefined"))) bool plausibleRecord(
    std::uintptr_t a, std::uintptr_t sp, std::uintptr_t hi, CodeRange code) {
  for (int k = 0; k < 3; ++k) {
    if (a % 8 != 0 || a < sp || a > hi - 16) {
      return false;
    }
    const auto* w = reinterpret_cast<const std::uintptr_t*>(a);
    if (!code.Contains(w[1])) {
      return k > 0;
    }
    if (w[0] == 0) {
      return true;
    }
    if (w[0] <= a) {
      return false;
    }
    a = w[0];
  }
  return true;
}

// A candidate frame record `r` for scanIntoCode: kept when it is believable and its chain
// is longer than the best one so far.
static __attribute__((no_sanitize("address", "thread", "undefined"))) void consider(
    std::uintptr_t r, std::uintptr_t sp, std::uintptr_t hi, CodeRange code, int max,
    std::uintptr_t& best, int& bestDepth) {
  if (!plausibleRecord(r, sp, hi, code)) {
    return;
  }
  const int depth = walk(r, sp, hi, &code, nullptr, 0, max, 0);
  if (depth > bestDepth) {
    best = r;
    bestDepth = depth;
  }
}

// For a thread stopped in a C library function, which may hold anything in the frame
// pointer register: the first return address into `code` above `sp` (the call into the
// library, at `a`), then the frame record of the function that made that call. Its frame
// pointer is either still in the register or was saved by the library on its stack below
// `a`, most likely near `a`; stale records of earlier calls above `a` come last. A stale
// record can look as believable as the real one for a frame or two (a local left over from
// an earlier call, pointing at another leftover), but only the real one chains on to the
// thread's start: the candidate with the longest chain wins, the earliest in that order on
// a tie. Bounded, and reads only the live stack.
static __attribute__((no_sanitize("address", "thread", "undefined"))) int scanIntoCode(
    std::uintptr_t fp, std::uintptr_t sp, std::uintptr_t hi, CodeRange code, std::uintptr_t* out,
    int n, int max) {
  constexpr std::uintptr_t kScanBytes = 8192;
  std::uintptr_t end = hi - sp > kScanBytes ? sp + kScanBytes : hi;
  std::uintptr_t a = (sp + 7) & ~std::uintptr_t{7};
  for (; a + 8 <= end; a += 8) {
    std::uintptr_t w = *reinterpret_cast<const std::uintptr_t*>(a);
    if (code.Contains(w)) {
      break;
    }
  }
  if (a + 8 > end) {
    return n;
  }
  if (n < max) {
    out[n++] = *reinterpret_cast<const std::uintptr_t*>(a) - 1;
  }
  std::uintptr_t best = 0;
  int bestDepth = 0;
  const int room = max - n;
  if (fp > a) {
    consider(fp, sp, hi, code, room, best, bestDepth);
  }
  for (std::uintptr_t p = a; p >= sp + 8;) {
    p -= 8;
    std::uintptr_t v = *reinterpret_cast<const std::uintptr_t*>(p);
    if (v > a) {
      consider(v, sp, hi, code, room, best, bestDepth);
    }
  }
  for (std::uintptr_t r = a + 8; r + 16 <= end; r += 8) {
    consider(r, sp, hi, code, room, best, bestDepth);
  }
  return bestDepth > 0 ? walk(best, sp, hi, &code, out, n, max, 0) : n;
}

int SignalFrames(std::uintptr_t pc, std::uintptr_t fp, std::uintptr_t sp, CodeRange code,
                 std::uintptr_t* out, int max) {
  if (max <= 0) {
    return 0;
  }
  out[0] = pc;
  std::uintptr_t hi = tlsStackHi;
  if (hi == 0 || sp < tlsStackLo || sp >= hi) {
    return 1;
  }
  if (!code.Contains(pc)) {
    return scanIntoCode(fp, sp, hi, code, out, 1, max);
  }
  // Frames below the interrupted stack pointer are dead.
  return walk(fp, sp, hi, &code, out, 1, max, 0);
}

}  // namespace hux::runtime

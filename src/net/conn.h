#pragma once

// A connected stream socket with Go-style deadlines: every blocking read, write or connect
// waits at most until the deadline of the current Context and gives up as soon as its cancel
// latch closes. Nothing here blocks without such a bound unless the Context is empty.

#include <cstddef>
#include <memory>
#include <string>

#include "runtime/channel.h"
#include "runtime/clock.h"
#include "runtime/result.h"

namespace hux::net {

// What bounds a blocking network operation (Go's context): a deadline on a clock and a
// cancel latch. The empty Context bounds nothing.
struct Context {
  runtime::Clock* clock = nullptr;  // required when `deadline` is set
  runtime::MonoTime deadline = runtime::kNoDeadline;
  runtime::Latch* cancel = nullptr;

  // This context with its deadline moved earlier to `d` if `d` comes first.
  Context WithDeadline(runtime::Clock& c, runtime::MonoTime d) const {
    Context out = *this;
    if (out.clock == nullptr) {
      out.clock = &c;
    }
    if (d < out.deadline) {
      out.deadline = d;
    }
    return out;
  }
  bool Expired() const { return clock != nullptr && clock->Monotonic() >= deadline; }
  bool Canceled() const { return cancel != nullptr && cancel->IsClosed(); }
};

// How an I/O step ended.
struct IoError {
  enum class Kind { kNone, kEof, kTimeout, kCanceled, kSystem };
  Kind kind = Kind::kNone;
  int sysErrno = 0;

  explicit operator bool() const { return kind != Kind::kNone; }
  // "EOF", "i/o timeout", "operation was canceled", or the system's text for errno.
  std::string Text() const;
};

// Waits until `fd` is ready for `events` (POLLIN/POLLOUT) within `ctx`. Polls in short
// slices so that a cancel latch and a manual clock are noticed.
IoError WaitFd(int fd, short events, const Context& ctx);

class Conn {
 public:
  // Takes ownership of a connected, non-blocking socket.
  Conn(int fd, std::string localAddr, std::string remoteAddr);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // The bounds of the following operations (like Go's SetDeadline); {} for none.
  void SetContext(const Context& ctx) { ctx_ = ctx; }
  const Context& GetContext() const { return ctx_; }

  // Reads 1..n bytes; returns 0 with kEof at end of stream.
  size_t ReadSome(void* buf, size_t n, IoError& err);
  // Writes 1..n bytes.
  size_t WriteSome(const void* buf, size_t n, IoError& err);
  // Exactly n bytes; a short read before end of stream reads as "unexpected EOF".
  runtime::Status ReadFull(void* buf, size_t n);
  runtime::Status WriteAll(const void* buf, size_t n);

  // True when the peer has closed or sent unasked-for data: an idle connection in that
  // state must not be reused.
  bool UnusableWhileIdle();
  // Stops all I/O now (the peer sees the close); later operations fail.
  void Close();
  bool IsClosed() const { return fd_ < 0; }
  int Fd() const { return fd_; }
  const std::string& LocalAddr() const { return local_; }
  const std::string& RemoteAddr() const { return remote_; }

 private:
  template <class Op>
  size_t transfer(Op op, short events, bool eofOnZero, size_t n, IoError& err);
  int fd_;
  std::string local_;
  std::string remote_;
  Context ctx_;
};

using ConnPtr = std::unique_ptr<Conn>;

}  // namespace hux::net

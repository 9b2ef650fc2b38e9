#pragma once

// A dialer whose every connection is one end of a local socket pair with `answer` already
// waiting on it and the far end shut for writing: the peer "sends" the answer and hangs up,
// whatever is asked. What the client writes is left unread in the far end, which stays
// open until the dialer is gone so that writes never fail for lack of a reader.

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "net/conn.h"
#include "net/proxy/dialer.h"

namespace hux::fuzz {

class PipeDialer final : public proxy::Dialer {
 public:
  explicit PipeDialer(std::string_view answer) : answer_(answer) {}
  ~PipeDialer() override { Reset(""); }

  // Closes the far ends of earlier connections; later ones answer `answer`.
  void Reset(std::string_view answer) {
    for (int fd : peers_) {
      ::close(fd);
    }
    peers_.clear();
    answer_ = std::string(answer);
  }

  runtime::Result<net::ConnPtr> DialContext(const net::Context&, std::string_view,
                                            std::string_view) override {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
      return runtime::Error("socketpair failed");
    }
    ::fcntl(fds[0], F_SETFL, ::fcntl(fds[0], F_GETFL) | O_NONBLOCK);
    ::fcntl(fds[1], F_SETFL, ::fcntl(fds[1], F_GETFL) | O_NONBLOCK);
    // What does not fit in the socket's buffer is left out, as a peer cut short would.
    std::size_t sent = 0;
    while (sent < answer_.size()) {
      const ssize_t n = ::send(fds[1], answer_.data() + sent, answer_.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) {
        break;
      }
      sent += static_cast<std::size_t>(n);
    }
    ::shutdown(fds[1], SHUT_WR);
    peers_.push_back(fds[1]);
    return std::make_unique<net::Conn>(fds[0], "local", "peer");
  }

 private:
  std::string answer_;
  std::vector<int> peers_;
};

}  // namespace hux::fuzz

#pragma once

// Loopback peers for the network tests: a scripted TCP server, a test PKI made with the
// openssl tool, and local proxy daemons started and stopped by the test.

#include <sys/types.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "temp_dir.h"

namespace hux::net::testing {

// Reads and writes whole byte strings on a connected socket (blocking, for test servers).
class PeerSocket {
 public:
  explicit PeerSocket(int fd) : fd_(fd) {}
  // Exactly n bytes, or fewer when the peer closed.
  std::string Read(size_t n);
  // Up to the end of the HTTP header block ("\r\n\r\n"), or what came before a close.
  std::string ReadHeader();
  bool Write(const std::string& bytes);
  void Close();
  int Fd() const { return fd_; }

 private:
  int fd_;
};

// A TCP server on 127.0.0.1, port chosen by the kernel, running `handler` for every accepted
// connection on its own thread; the connection is closed when the handler returns.
class ScriptedServer {
 public:
  explicit ScriptedServer(std::function<void(PeerSocket&)> handler);
  ~ScriptedServer();
  int Port() const { return port_; }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
  int Accepted() const { return accepted_.load(); }

 private:
  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::function<void(PeerSocket&)> handler_;
  std::thread acceptor_;
  std::vector<std::thread> workers_;
};

// A CA and a server certificate for localhost and 127.0.0.1 (and a second CA that signed
// nothing), made with the openssl command in a temporary directory.
struct TestPki {
  hux::testing::TempDir dir;
  std::string caPem;        // the CA certificate text
  std::string otherCaPem;   // an unrelated CA
  std::string certFile;     // server certificate (PEM file)
  std::string keyFile;      // server key (PEM file)
  std::string error;        // why it could not be made; empty on success
  TestPki();
};

// A port that was free a moment ago on 127.0.0.1.
int FreePort();

// A daemon started by the test and ended (by its process id) at scope end.
class Daemon {
 public:
  // Starts argv[0] (a program name is looked up on PATH: Debian and FreeBSD install the
  // peers in different folders) with the arguments and waits until 127.0.0.1:port accepts
  // connections.
  Daemon(std::vector<std::string> argv, int port);
  ~Daemon();
  bool Running() const { return pid_ > 0 && ready_; }
  const std::string& Error() const { return error_; }

 private:
  pid_t pid_ = -1;
  bool ready_ = false;
  std::string error_;
};

bool Executable(const std::string& path);
// The executable `name` in the first folder of PATH that has it, or "".
std::string FindOnPath(const std::string& name);

}  // namespace hux::net::testing

#include "log/log.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <ctime>
#include <iostream>
#include <mutex>

#include "log/logfile.h"
#include "log/syslog_client.h"
#include "runtime/exit_watchdog.h"
#include "runtime/failure.h"

namespace hux::log {

namespace {

// Standard error, written with one write(2) per line so lines of concurrent writers never
// interleave even with the captured descriptor shared by other code.
class StderrSink final : public Sink {
 public:
  void Write(std::string_view line) override {
    while (!line.empty()) {
      ssize_t n = ::write(2, line.data(), line.size());
      if (n <= 0) {
        return;
      }
      line.remove_prefix(static_cast<size_t>(n));
    }
  }
};

class LogfileSink final : public Sink {
 public:
  explicit LogfileSink(std::unique_ptr<Logfile> file) : file_(std::move(file)) {}
  void Write(std::string_view line) override { (void)file_->Write(line); }

 private:
  std::unique_ptr<Logfile> file_;
};

class SyslogSink final : public Sink {
 public:
  explicit SyslogSink(std::unique_ptr<SyslogClient> client) : client_(std::move(client)) {}
  void Write(std::string_view line) override { (void)client_->Send(line); }

 private:
  std::unique_ptr<SyslogClient> client_;
};

// A line writer: an output, its flags and the lock that keeps lines whole.
struct LineWriter {
  LineWriter(std::shared_ptr<Sink> s, int f) : sink(std::move(s)), flags(f) {}
  std::mutex mu;
  std::shared_ptr<Sink> sink;
  std::atomic<int> flags;
};

struct State {
  std::atomic<int> level{static_cast<int>(LogLevel::kInfo)};
  std::mutex levelMu;   // the package lock of SetLevel
  std::mutex writerMu;  // guards the writer pointer only
  std::shared_ptr<LineWriter> writer =
      std::make_shared<LineWriter>(std::make_shared<StderrSink>(), kFlagDate | kFlagTime);
  std::atomic<runtime::Clock*> clock{nullptr};
};

State& state() {
  static State* s = new State();  // never destroyed: tasks may log during exit
  return *s;
}

std::shared_ptr<LineWriter> currentWriter() {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.writerMu);
  return s.writer;
}

void setWriter(std::shared_ptr<LineWriter> w) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.writerMu);
  s.writer = std::move(w);
}

runtime::Clock& clock() {
  runtime::Clock* c = state().clock.load(std::memory_order_acquire);
  return c != nullptr ? *c : runtime::SystemClock();
}

std::string_view baseName(const char* file) {
  std::string_view f(file);
  size_t slash = f.rfind('/');
  return slash == std::string_view::npos ? f : f.substr(slash + 1);
}

void appendTwo(std::string& out, int v) {
  out.push_back(static_cast<char>('0' + (v / 10) % 10));
  out.push_back(static_cast<char>('0' + v % 10));
}

void output(const std::string& text, const std::source_location& loc) {
  std::shared_ptr<LineWriter> w = currentWriter();
  int flags = w->flags.load(std::memory_order_relaxed);
  std::string line;
  line.reserve(text.size() + 48);
  if ((flags & (kFlagDate | kFlagTime)) != 0) {
    time_t t = std::chrono::system_clock::to_time_t(clock().Now());
    struct tm tm {};
    localtime_r(&t, &tm);
    if ((flags & kFlagDate) != 0) {
      line += std::to_string(tm.tm_year + 1900);
      line.push_back('/');
      appendTwo(line, tm.tm_mon + 1);
      line.push_back('/');
      appendTwo(line, tm.tm_mday);
      line.push_back(' ');
    }
    if ((flags & kFlagTime) != 0) {
      appendTwo(line, tm.tm_hour);
      line.push_back(':');
      appendTwo(line, tm.tm_min);
      line.push_back(':');
      appendTwo(line, tm.tm_sec);
      line.push_back(' ');
    }
  }
  if ((flags & kFlagSource) != 0) {
    line.append(baseName(loc.file_name()));
    line.push_back(':');
    line += std::to_string(loc.line());
    line += ": ";
  }
  line += text;
  if (text.empty() || text.back() != '\n') {
    line.push_back('\n');
  }
  std::lock_guard<std::mutex> lock(w->mu);
  w->sink->Write(line);
}

std::string tagged(const char* tag, const std::string& text, bool withPid) {
  if (withPid) {
    return text::Sprintf("[%s] pid[%d] %s", tag, static_cast<int>(::getpid()), text);
  }
  return text::Sprintf("[%s] %s", tag, text);
}

}  // namespace

std::string LevelName(LogLevel level) {
  switch (level) {
    case LogLevel::kDisabled:
      return "DISABLED";
    case LogLevel::kFatal:
      return "FATAL";
    case LogLevel::kError:
      return "ERROR";
    case LogLevel::kWarn:
      return "WARN";
    case LogLevel::kInfo:
      return "INFO";
    case LogLevel::kVerbose:
      return "VERBOSE";
    case LogLevel::kDebug:
      return "DEBUG";
    case LogLevel::kSource:
      return "SOURCE";
  }
  return "LogLevel(" + std::to_string(static_cast<int>(level)) + ")";
}

LogLevel CurrentLevel() {
  return static_cast<LogLevel>(state().level.load(std::memory_order_relaxed));
}

void SetLevel(int level) {
  if (level < 0) {
    level = 0;
  }
  if (level > 7) {
    level = 7;
  }
  State& s = state();
  std::lock_guard<std::mutex> lock(s.levelMu);
  std::shared_ptr<LineWriter> w = currentWriter();
  if (level == static_cast<int>(LogLevel::kSource)) {
    w->flags.fetch_or(kFlagSource);
    level = static_cast<int>(LogLevel::kDebug);
  } else {
    w->flags.fetch_and(~kFlagSource);
  }
  s.level.store(level, std::memory_order_relaxed);
}

void WriteLine(LogLevel level, const char* tag, const std::string& text, std::source_location loc) {
  LogLevel current = CurrentLevel();
  if (current < level) {
    return;
  }
  output(tagged(tag, text, current >= LogLevel::kInfo), loc);
}

void Output(const std::string& text, std::source_location loc) { output(text, loc); }

void ExitFatal(const std::string& text, std::source_location loc) {
  // The line may block for good (a full pipe, a stuck file system): the status still comes.
  runtime::StartExitWatchdog(1);
  WriteLine(LogLevel::kFatal, "FATAL", text, loc);
  std::cout.flush();
  std::fflush(stdout);
  ::_exit(1);
}

void RaisePanic(const std::string& text, std::source_location loc) {
  WriteLine(LogLevel::kError, "FATAL", text, loc);
  throw runtime::Panic(text);
}

void UseSink(std::shared_ptr<Sink> sink, int flags) {
  setWriter(std::make_shared<LineWriter>(std::move(sink), flags));
}

int CurrentFlags() { return currentWriter()->flags.load(); }

std::shared_ptr<Sink> CurrentSink() { return currentWriter()->sink; }

void SetClock(runtime::Clock& c) { state().clock.store(&c, std::memory_order_release); }

runtime::Status UseLogfile(const std::string& path, const LogfileOptions& options) {
  auto file = Logfile::New(path, options, clock());
  if (!file.Ok()) {
    return file.Err();
  }
  UseSink(std::make_shared<LogfileSink>(std::move(file).Value()), CurrentFlags());
  return {};
}

runtime::Status UseSyslogAt(const std::string& socketPath, const std::string& tag) {
  auto client = SyslogClient::Dial(socketPath, tag);
  if (!client.Ok()) {
    return client.Err();
  }
  UseSink(std::make_shared<SyslogSink>(std::move(client).Value()),
          CurrentFlags() & ~(kFlagDate | kFlagTime));
  return {};
}

runtime::Status UseSyslog(const std::string& tag) { return UseSyslogAt(kDefaultSyslogPath, tag); }

}  // namespace hux::log

#pragma once

// The process-wide leveled logger.
//   log::Printf("%s version %s starting, sending to %v", name, version, uris);
//   log::Warnln("kern.cp_times/sysctl:", err);
//
// A line reads "2024/05/06 07:08:09 [INFO] pid[4242] text": the local date and time (left
// out on syslog), at level SOURCE the caller's "file.cpp:123:", then the level's tag, the
// process id (only when the level is INFO or above) and the text.
//
// The call sites capture their source location: the "f" forms through their format
// argument (log::Fmt), the plain and "ln" forms by being class templates whose constructor
// takes the location as a defaulted last parameter. Both read as ordinary calls.

#include <cstdint>
#include <functional>
#include <memory>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>

#include "runtime/clock.h"
#include "runtime/result.h"
#include "text/format.h"

namespace hux::log {

enum class LogLevel : int {
  kDisabled = 0,
  kFatal = 1,
  kError = 2,
  kWarn = 3,
  kInfo = 4,
  kVerbose = 5,
  kDebug = 6,
  kSource = 7,
};

// "DISABLED", "FATAL", ... "SOURCE" (Go's LogLevel.String); "LogLevel(9)" outside 0..7.
std::string LevelName(LogLevel level);
inline std::string String(LogLevel level) { return LevelName(level); }
LogLevel CurrentLevel();
// Clamps to 0..7 and stores the level; 7 (SOURCE) stores DEBUG and turns on the source
// location of the current writer, any other level turns it off.
void SetLevel(int level);
inline void SetLevel(LogLevel level) { SetLevel(static_cast<int>(level)); }

// ---- Outputs ---------------------------------------------------------------------------

// Where finished lines go. Write gets one whole line (with its line end) at a time, under
// the writer's lock; failures are the sink's own business (the logger ignores them).
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void Write(std::string_view line) = 0;
};

// The line flags of a writer.
inline constexpr int kFlagDate = 1;    // YYYY/MM/DD (local)
inline constexpr int kFlagTime = 2;    // HH:MM:SS (local)
inline constexpr int kFlagSource = 4;  // base file name and line of the call, then ":"

struct LogfileOptions {
  int64_t MaxSize = 0;  // bytes; 0 or less: never rotate
  int MaxBackups = 0;   // 0 or less: keep every backup
  bool CaptureStderr = false;
  bool CaptureStdout = false;
};

// Switches the output to the rotating log file at `path`, keeping the current flags. On
// failure the current output stays and the error is returned.
runtime::Status UseLogfile(const std::string& path, const LogfileOptions& options = {});
// Switches the output to the local syslog service (facility kern, severity info) under
// `tag`, with the current flags minus date and time (syslog stamps its own).
runtime::Status UseSyslog(const std::string& tag);
// As UseSyslog, on the datagram socket at `socketPath` (tests use a socket of their own).
runtime::Status UseSyslogAt(const std::string& socketPath, const std::string& tag);
// Replaces the output by `sink` with the given flags (tests; a process that embeds the log).
void UseSink(std::shared_ptr<Sink> sink, int flags);
// The flags and the sink of the current writer (to put them back after a UseSink).
int CurrentFlags();
std::shared_ptr<Sink> CurrentSink();
// The clock for the date and time of lines (default: the system clock).
void SetClock(runtime::Clock& clock);

// ---- Lines -----------------------------------------------------------------------------

// Writes `text` tagged `tag` if `level` passes the current level.
void WriteLine(LogLevel level, const char* tag, const std::string& text,
               std::source_location loc = std::source_location::current());
// Writes `text` through the current writer as it is (flags prefixed, line end added).
void Output(const std::string& text, std::source_location loc = std::source_location::current());
// Logs (at level FATAL or above) and ends the process with status 1 (Fatal family).
[[noreturn]] void ExitFatal(const std::string& text,
                            std::source_location loc = std::source_location::current());
// Logs (at level ERROR or above) and raises runtime::Panic with the text (Panic family).
[[noreturn]] void RaisePanic(const std::string& text,
                             std::source_location loc = std::source_location::current());

// A format text with the location of the call that passed it.
struct Fmt {
  template <class S>
  requires std::is_convertible_v<const S&, std::string_view> Fmt(
      const S& s, std::source_location l = std::source_location::current())  // NOLINT
      : text(s), loc(l) {}
  std::string_view text;
  std::source_location loc;
};

template <class... A>
void Debugf(Fmt f, const A&... a) {
  if (CurrentLevel() >= LogLevel::kDebug) {
    WriteLine(LogLevel::kDebug, "DEBUG", text::Sprintf(f.text, a...), f.loc);
  }
}
template <class... A>
void Warnf(Fmt f, const A&... a) {
  if (CurrentLevel() >= LogLevel::kWarn) {
    WriteLine(LogLevel::kWarn, "WARN", text::Sprintf(f.text, a...), f.loc);
  }
}
template <class... A>
void Printf(Fmt f, const A&... a) {
  if (CurrentLevel() >= LogLevel::kInfo) {
    WriteLine(LogLevel::kInfo, "INFO", text::Sprintf(f.text, a...), f.loc);
  }
}
template <class... A>
[[noreturn]] void Fatalf(Fmt f, const A&... a) {
  ExitFatal(text::Sprintf(f.text, a...), f.loc);
}
template <class... A>
[[noreturn]] void Panicf(Fmt f, const A&... a) {
  RaisePanic(text::Sprintf(f.text, a...), f.loc);
}
template <class... A>
void Writef(LogLevel level, Fmt f, const A&... a) {
  if (CurrentLevel() >= level) {
    WriteLine(level, LevelName(level).c_str(), text::Sprintf(f.text, a...), f.loc);
  }
}

// The plain and "ln" forms. Each is a class template so that the defaulted location
// parameter can follow the operand pack; a call reads log::Println(a, b).
#define HUX_LOG_FORM(Name, Level, Tag, Join)                                          \
  template <class... A>                                                               \
  struct Name {                                                                       \
    Name(const A&... a, std::source_location loc = std::source_location::current()) { \
      if (CurrentLevel() >= (Level)) {                                                \
        WriteLine((Level), (Tag), text::Join(a...), loc);                             \
      }                                                                               \
    }                                                                                 \
  };                                                                                  \
  template <class... A>                                                               \
  Name(const A&...)->Name<A...>

HUX_LOG_FORM(Debug, LogLevel::kDebug, "DEBUG", Sprint);
HUX_LOG_FORM(Debugln, LogLevel::kDebug, "DEBUG", Sprintln);
HUX_LOG_FORM(Warn, LogLevel::kWarn, "WARN", Sprint);
HUX_LOG_FORM(Warnln, LogLevel::kWarn, "WARN", Sprintln);
HUX_LOG_FORM(Print, LogLevel::kInfo, "INFO", Sprint);
HUX_LOG_FORM(Println, LogLevel::kInfo, "INFO", Sprintln);
#undef HUX_LOG_FORM

template <class... A>
struct Fatal {
  [[noreturn]] Fatal(const A&... a, std::source_location loc = std::source_location::current()) {
    ExitFatal(text::Sprint(a...), loc);
  }
};
template <class... A>
Fatal(const A&...) -> Fatal<A...>;
template <class... A>
struct Fatalln {
  [[noreturn]] Fatalln(const A&... a, std::source_location loc = std::source_location::current()) {
    ExitFatal(text::Sprintln(a...), loc);
  }
};
template <class... A>
Fatalln(const A&...) -> Fatalln<A...>;
template <class... A>
struct Panic {
  [[noreturn]] Panic(const A&... a, std::source_location loc = std::source_location::current()) {
    RaisePanic(text::Sprint(a...), loc);
  }
};
template <class... A>
Panic(const A&...) -> Panic<A...>;
template <class... A>
struct Panicln {
  [[noreturn]] Panicln(const A&... a, std::source_location loc = std::source_location::current()) {
    RaisePanic(text::Sprintln(a...), loc);
  }
};
template <class... A>
Panicln(const A&...) -> Panicln<A...>;

// Write / Writeln: the level is the first operand.
template <class... A>
struct Write {
  Write(LogLevel level, const A&... a, std::source_location loc = std::source_location::current()) {
    if (CurrentLevel() >= level) {
      WriteLine(level, LevelName(level).c_str(), text::Sprint(a...), loc);
    }
  }
};
template <class... A>
Write(LogLevel, const A&...) -> Write<A...>;
template <class... A>
struct Writeln {
  Writeln(LogLevel level, const A&... a,
          std::source_location loc = std::source_location::current()) {
    if (CurrentLevel() >= level) {
      WriteLine(level, LevelName(level).c_str(), text::Sprintln(a...), loc);
    }
  }
};
template <class... A>
Writeln(LogLevel, const A&...) -> Writeln<A...>;

// The log as a value, for code that takes a logger (the API client needs Warnf only).
struct Logger {
  template <class... A>
  void Debugf(Fmt f, const A&... a) const {
    log::Debugf(f, a...);
  }
  template <class... A>
  void Warnf(Fmt f, const A&... a) const {
    log::Warnf(f, a...);
  }
  template <class... A>
  void Printf(Fmt f, const A&... a) const {
    log::Printf(f, a...);
  }
  template <class... A>
  void Warnln(const A&... a) const {
    WriteLine(LogLevel::kWarn, "WARN", text::Sprintln(a...));
  }
  template <class... A>
  void Println(const A&... a) const {
    WriteLine(LogLevel::kInfo, "INFO", text::Sprintln(a...));
  }
  template <class... A>
  void Debugln(const A&... a) const {
    WriteLine(LogLevel::kDebug, "DEBUG", text::Sprintln(a...));
  }
  template <class... A>
  [[noreturn]] void Fatalf(Fmt f, const A&... a) const {
    log::Fatalf(f, a...);
  }
};

}  // namespace hux::log

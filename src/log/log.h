#pragma once

// The process-wide leveled logger. (Owned by the log subsystem.)
//   log::Printf("%s version %s starting, sending to %v", name, version, uris);
//   log::Warnln("kern.cp_times/sysctl:", err);

#include <string>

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

// Writes one line at `level` tagged `tag` if the current level passes; `callerDepth`
// selects the source location shown at level SOURCE.
void WriteLine(LogLevel level, const char* tag, const std::string& text);
LogLevel CurrentLevel();
std::string LevelName(LogLevel level);
void SetLevel(int level);
// Ends the process with status 1 after logging (Fatal family).
[[noreturn]] void ExitFatal(const std::string& text);
// Raises runtime::Panic with the text after logging it (Panic family).
[[noreturn]] void RaisePanic(const std::string& text);

template <class... A> void Debug(const A&... a) { WriteLine(LogLevel::kDebug, "DEBUG", text::Sprint(a...)); }
template <class... A> void Debugf(std::string_view f, const A&... a) { WriteLine(LogLevel::kDebug, "DEBUG", text::Sprintf(f, a...)); }
template <class... A> void Debugln(const A&... a) { WriteLine(LogLevel::kDebug, "DEBUG", text::Sprintln(a...)); }
template <class... A> void Warn(const A&... a) { WriteLine(LogLevel::kWarn, "WARN", text::Sprint(a...)); }
template <class... A> void Warnf(std::string_view f, const A&... a) { WriteLine(LogLevel::kWarn, "WARN", text::Sprintf(f, a...)); }
template <class... A> void Warnln(const A&... a) { WriteLine(LogLevel::kWarn, "WARN", text::Sprintln(a...)); }
template <class... A> void Print(const A&... a) { WriteLine(LogLevel::kInfo, "INFO", text::Sprint(a...)); }
template <class... A> void Printf(std::string_view f, const A&... a) { WriteLine(LogLevel::kInfo, "INFO", text::Sprintf(f, a...)); }
template <class... A> void Println(const A&... a) { WriteLine(LogLevel::kInfo, "INFO", text::Sprintln(a...)); }
template <class... A> [[noreturn]] void Fatal(const A&... a) { ExitFatal(text::Sprint(a...)); }
template <class... A> [[noreturn]] void Fatalf(std::string_view f, const A&... a) { ExitFatal(text::Sprintf(f, a...)); }
template <class... A> [[noreturn]] void Fatalln(const A&... a) { ExitFatal(text::Sprintln(a...)); }
template <class... A> [[noreturn]] void Panic(const A&... a) { RaisePanic(text::Sprint(a...)); }
template <class... A> [[noreturn]] void Panicf(std::string_view f, const A&... a) { RaisePanic(text::Sprintf(f, a...)); }
template <class... A> [[noreturn]] void Panicln(const A&... a) { RaisePanic(text::Sprintln(a...)); }

}  // namespace hux::log

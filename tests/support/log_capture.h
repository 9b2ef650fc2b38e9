#pragma once

// Captures every line the log writes while it lives (date and time off unless asked for),
// through the log's swappable output, then puts the previous output back.
//
//   hux::testing::LogCapture cap;
//   ... code that logs ...
//   EXPECT_NE(cap.Text().find("WARN"), std::string::npos);

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "log/log.h"

namespace hux::testing {

class LogCapture {
 public:
  explicit LogCapture(int flags = 0)
      : previousSink_(log::CurrentSink()), previousFlags_(log::CurrentFlags()) {
    log::UseSink(std::make_shared<Sink>(lines_), flags | (previousFlags_ & log::kFlagSource));
  }
  ~LogCapture() { log::UseSink(previousSink_, previousFlags_); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::string Text() const {
    std::lock_guard<std::mutex> lock(lines_->mu);
    return lines_->text;
  }

 private:
  struct Lines {
    std::mutex mu;
    std::string text;
  };
  // Shares the lines with the capture: a writer still holding the sink after the capture
  // has gone writes into lines nobody reads, never into freed memory.
  class Sink final : public log::Sink {
   public:
    explicit Sink(std::shared_ptr<Lines> lines) : lines_(std::move(lines)) {}
    void Write(std::string_view line) override {
      std::lock_guard<std::mutex> lock(lines_->mu);
      lines_->text.append(line);
    }

   private:
    std::shared_ptr<Lines> lines_;
  };

  std::shared_ptr<Lines> lines_ = std::make_shared<Lines>();
  std::shared_ptr<log::Sink> previousSink_;
  int previousFlags_;
};

}  // namespace hux::testing

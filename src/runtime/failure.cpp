#include "runtime/failure.h"

#include <cxxabi.h>
#include <execinfo.h>

#include <cstdlib>
#include <memory>

namespace hux::runtime {

Panic::Panic(std::string value) : value_(std::move(value)), stack_(CurrentStack(1)) {}

std::string CurrentStack(int skip) {
  void* frames[64];
  int n = backtrace(frames, 64);
  std::unique_ptr<char*, decltype(&std::free)> symbols(backtrace_symbols(frames, n), &std::free);
  std::string out;
  for (int i = 1 + skip; i < n; ++i) {
    std::string line = symbols ? symbols.get()[i] : "?";
    // Demangle "binary(_ZN...+0x12) [0x...]" where possible.
    auto open = line.find('(');
    auto plus = line.find('+', open == std::string::npos ? 0 : open);
    if (open != std::string::npos && plus != std::string::npos && plus > open + 1) {
      std::string mangled = line.substr(open + 1, plus - open - 1);
      int status = 0;
      std::unique_ptr<char, decltype(&std::free)> demangled(
          abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status), &std::free);
      if (status == 0 && demangled) {
        line = line.substr(0, open + 1) + demangled.get() + line.substr(plus);
      }
    }
    out += "\t" + line + "\n";
  }
  return out;
}

std::string FailureText(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown failure";
  }
}

std::string FailureStack(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const Panic& p) {
    return p.Stack();
  } catch (...) {
    return CurrentStack(1);
  }
}

}  // namespace hux::runtime

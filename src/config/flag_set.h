#pragma once

// The command-line option set under the registry: typed options, the "-name" / "--name"
// syntax, and the record of which options a source has set. It never prints anything: every
// failure comes back as an error value whose text is the one operators know from the suite's
// other agents ("flag provided but not defined: -x", ...).

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/result.h"

namespace hux::config {

// An option's value: its text form and how to set it from text. A failed Set leaves the
// value as it was, so a rejected text from any source never changes what the agent runs with.
class Value {
 public:
  virtual ~Value() = default;
  virtual std::string String() const = 0;
  virtual runtime::Status Set(std::string_view text) = 0;
  // A bool option takes its value only after "=" on the command line; a bare -name sets it.
  virtual bool IsBoolFlag() const { return false; }
  // The current value, put back by calling the result, for a pass whose values must not last
  // (the registry's trial pass). The value types of this package copy themselves; the
  // default goes through the text form.
  virtual std::function<void()> Saved() {
    return [this, text = String()] { (void)Set(text); };
  }
};

struct Flag {
  std::string name;
  std::string usage;     // help text
  std::string defValue;  // the value's text at registration
  Value* value = nullptr;
};

class FlagSet {
 public:
  explicit FlagSet(std::string name);
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  const std::string& Name() const { return name_; }

  // Registers an option on a value the caller keeps alive for the life of the set.
  // A second option of the same name, a name starting with "-" or one containing "=" are
  // programming errors and raise runtime::Panic.
  void Var(Value& value, std::string name, std::string usage);

  // Typed options bound to the caller's variable, which receives the default at once. Both
  // integer kinds are 64 bits wide: the suite's int (the platform word) and its int64 are one.
  void BoolVar(bool* p, std::string name, bool value, std::string usage);
  void IntVar(std::int64_t* p, std::string name, std::int64_t value, std::string usage);
  void UintVar(std::uint64_t* p, std::string name, std::uint64_t value, std::string usage);
  void Float64Var(double* p, std::string name, double value, std::string usage);
  void DurationVar(std::chrono::nanoseconds* p, std::string name, std::chrono::nanoseconds value,
                   std::string usage);
  void StringVar(std::string* p, std::string name, std::string value, std::string usage);

  // Parses options from `args` (the arguments after the program name). Stops at the first
  // argument that is not an option, or after a lone "--"; Args() holds the rest.
  runtime::Status Parse(const std::vector<std::string>& args);
  bool Parsed() const { return parsed_; }
  const std::vector<std::string>& Args() const { return args_; }

  // Sets an option by name and marks it set; "no such flag -x" for an unknown name.
  runtime::Status Set(std::string_view name, std::string_view value);
  Flag* Lookup(std::string_view name);
  const Flag* Lookup(std::string_view name) const;

  // In name order: every option that has been set / every registered option.
  void Visit(const std::function<void(const Flag&)>& fn) const;
  void VisitAll(const std::function<void(const Flag&)>& fn) const;

  // The record of which options count as set, for the registry's trial pass.
  std::set<std::string> SetNames() const { return actual_; }
  void RestoreSetNames(std::set<std::string> names) { actual_ = std::move(names); }
  bool WasSet(std::string_view name) const { return actual_.count(std::string(name)) != 0; }

 private:
  runtime::Status parseOne(bool& more);
  template <class V, class T>
  void bind(T* p, std::string name, T value, std::string usage);

  std::string name_;
  std::map<std::string, Flag, std::less<>> formal_;
  std::set<std::string> actual_;
  std::vector<std::unique_ptr<Value>> owned_;
  std::vector<std::string> args_;
  bool parsed_ = false;
};

}  // namespace hux::config

#include "config/flag_set.h"

#include <utility>

#include "config/values.h"
#include "runtime/failure.h"
#include "text/format.h"

namespace hux::config {

FlagSet::FlagSet(std::string name) : name_(std::move(name)) {}

void FlagSet::Var(Value& value, std::string name, std::string usage) {
  if (!name.empty() && name[0] == '-') {
    throw runtime::Panic(text::Sprintf("flag %q begins with -", name));
  }
  if (name.find('=') != std::string::npos) {
    throw runtime::Panic(text::Sprintf("flag %q contains =", name));
  }
  if (formal_.count(name) != 0) {
    throw runtime::Panic(name_.empty() ? text::Sprintf("flag redefined: %s", name)
                                       : text::Sprintf("%s flag redefined: %s", name_, name));
  }
  Flag f{name, std::move(usage), value.String(), &value};
  formal_.emplace(std::move(name), std::move(f));
}

template <class V, class T>
void FlagSet::bind(T* p, std::string name, T value, std::string usage) {
  *p = std::move(value);
  owned_.push_back(std::make_unique<V>(p));
  Var(*owned_.back(), std::move(name), std::move(usage));
}

void FlagSet::BoolVar(bool* p, std::string name, bool value, std::string usage) {
  bind<BoolValue>(p, std::move(name), value, std::move(usage));
}
void FlagSet::IntVar(std::int64_t* p, std::string name, std::int64_t value, std::string usage) {
  bind<IntValue>(p, std::move(name), value, std::move(usage));
}
void FlagSet::UintVar(std::uint64_t* p, std::string name, std::uint64_t value, std::string usage) {
  bind<UintValue>(p, std::move(name), value, std::move(usage));
}
void FlagSet::Float64Var(double* p, std::string name, double value, std::string usage) {
  bind<FloatValue>(p, std::move(name), value, std::move(usage));
}
void FlagSet::DurationVar(std::chrono::nanoseconds* p, std::string name,
                          std::chrono::nanoseconds value, std::string usage) {
  bind<DurationValue>(p, std::move(name), value, std::move(usage));
}
void FlagSet::StringVar(std::string* p, std::string name, std::string value, std::string usage) {
  bind<StringValue>(p, std::move(name), std::move(value), std::move(usage));
}

runtime::Status FlagSet::Parse(const std::vector<std::string>& args) {
  parsed_ = true;
  args_ = args;
  for (;;) {
    bool more = false;
    runtime::Status st = parseOne(more);
    if (!st) {
      return st;
    }
    if (!more) {
      return {};
    }
  }
}

runtime::Status FlagSet::parseOne(bool& more) {
  more = false;
  if (args_.empty()) {
    return {};
  }
  const std::string s = args_.front();
  if (s.size() < 2 || s[0] != '-') {
    return {};
  }
  std::size_t minuses = 1;
  if (s[1] == '-') {
    minuses = 2;
    if (s.size() == 2) {  // "--" ends the options
      args_.erase(args_.begin());
      return {};
    }
  }
  std::string name = s.substr(minuses);
  if (name.empty() || name[0] == '-' || name[0] == '=') {
    return runtime::Error(text::Sprintf("bad flag syntax: %s", s));
  }
  args_.erase(args_.begin());
  bool hasValue = false;
  std::string value;
  // "=" cannot be the first character of the name, so the search starts at 1.
  if (std::size_t eq = name.find('=', 1); eq != std::string::npos) {
    value = name.substr(eq + 1);
    hasValue = true;
    name.resize(eq);
  }
  auto it = formal_.find(name);
  if (it == formal_.end()) {
    return runtime::Error(text::Sprintf("flag provided but not defined: -%s", name));
  }
  Value& v = *it->second.value;
  if (v.IsBoolFlag()) {
    if (hasValue) {
      if (runtime::Status st = v.Set(value); !st) {
        return runtime::Error(
            text::Sprintf("invalid boolean value %q for -%s: %v", value, name, st.Err()));
      }
    } else if (runtime::Status st = v.Set("true"); !st) {
      return runtime::Error(text::Sprintf("invalid boolean flag %s: %v", name, st.Err()));
    }
  } else {
    if (!hasValue && !args_.empty()) {
      value = args_.front();
      args_.erase(args_.begin());
      hasValue = true;
    }
    if (!hasValue) {
      return runtime::Error(text::Sprintf("flag needs an argument: -%s", name));
    }
    if (runtime::Status st = v.Set(value); !st) {
      return runtime::Error(
          text::Sprintf("invalid value %q for flag -%s: %v", value, name, st.Err()));
    }
  }
  actual_.insert(name);
  more = true;
  return {};
}

runtime::Status FlagSet::Set(std::string_view name, std::string_view value) {
  auto it = formal_.find(name);
  if (it == formal_.end()) {
    return runtime::Error(text::Sprintf("no such flag -%v", name));
  }
  if (runtime::Status st = it->second.value->Set(value); !st) {
    return st;
  }
  actual_.insert(std::string(name));
  return {};
}

Flag* FlagSet::Lookup(std::string_view name) {
  auto it = formal_.find(name);
  return it == formal_.end() ? nullptr : &it->second;
}

const Flag* FlagSet::Lookup(std::string_view name) const {
  auto it = formal_.find(name);
  return it == formal_.end() ? nullptr : &it->second;
}

void FlagSet::Visit(const std::function<void(const Flag&)>& fn) const {
  for (const std::string& name : actual_) {
    if (auto it = formal_.find(name); it != formal_.end()) {
      fn(it->second);
    }
  }
}

void FlagSet::VisitAll(const std::function<void(const Flag&)>& fn) const {
  for (const auto& [name, flag] : formal_) {
    fn(flag);
  }
}

}  // namespace hux::config

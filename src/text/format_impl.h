#pragma once

// The machinery behind Sprintf/Sprint/Sprintln: a type-erased operand (Arg), the per-type
// formatters it dispatches to, and the state a custom formatter writes through.
//
// A type takes part in three ways, checked in this order:
//   1. an ADL-found `void HuxFormat(text::FormatState&, const T&, char verb)`;
//   2. a member `std::string String() const` (like Go's Stringer: used for %v %s %q %x %X);
//   3. the built-in kinds (numbers, bool, texts, errors, durations, time points, ranges, maps,
//      optionals, pointers, enums).
// %T prints an ADL-found `std::string HuxTypeName(const T&)` when there is one.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <vector>

#include "runtime/result.h"

namespace hux::text {

class Arg;

// The flags, width and precision of the verb being formatted, and the output. Custom
// formatters read the flags and write with Write (raw) or Pad (honouring width and "-").
class FormatState {
 public:
  explicit FormatState(std::string& out) : out_(out) {}

  bool plus = false;    // '+'; for %+v it is moved to plusV
  bool minus = false;   // '-': pad on the right
  bool sharp = false;   // '#'; for %#v it is moved to sharpV
  bool space = false;   // ' '
  bool zero = false;    // '0': pad with leading zeros
  bool plusV = false;   // %+v: name the fields
  bool sharpV = false;  // %#v: Go-syntax form with the type
  bool hasWidth = false;
  bool hasPrec = false;
  int width = 0;
  int prec = 0;

  void Write(std::string_view s) { out_.append(s); }
  void Write(char c) { out_.push_back(c); }
  // Writes s padded to the width (counted in code points).
  void Pad(std::string_view s);
  // Formats an operand with `verb` and the current flags.
  void FormatArg(const Arg& a, char verb);
  template <class T>
  void WriteValue(const T& v, char verb);
  // Go's "%!d(type=value)" for a verb the operand does not support.
  void BadVerb(char verb);

  // A record with named fields: {a b} for %v, {Name:a Value:b} for %+v and
  // pkg.Type{Name:"a", Value:b} for %#v. Other verbs apply to each field.
  struct Field;
  void WriteRecord(std::string_view typeName, std::initializer_list<Field> fields, char verb);

  std::string& Out() { return out_; }
  void ClearFlags();

 private:
  friend class Arg;
  std::string& out_;
  const Arg* current_ = nullptr;
};

namespace detail {

std::string demangle(const char* mangled);

// Built-in formatters (format.cpp).
void formatInt(FormatState& st, int64_t v, char verb);
void formatUint(FormatState& st, uint64_t v, char verb, bool sharpVHex);
void formatFloat(FormatState& st, double v, bool is32, char verb);
void formatBool(FormatState& st, bool v, char verb);
void formatString(FormatState& st, std::string_view s, char verb);
void formatChar(FormatState& st, char c, char verb);
void formatNil(FormatState& st, std::string_view typeName, char verb);
void formatError(FormatState& st, const runtime::Error& e, char verb);
void formatDuration(FormatState& st, std::chrono::nanoseconds d, char verb);
void formatWallTime(FormatState& st, std::chrono::system_clock::time_point t, char verb);
// Stringer-like values: the text for the string verbs, else a bad verb.
void formatStringer(FormatState& st, const std::string& s, char verb);

template <class T>
concept HasHuxFormat = requires(FormatState& st, const T& v, char c) {
  HuxFormat(st, v, c);
};
template <class T>
concept HasHuxTypeName = requires(const T& v) {
  { HuxTypeName(v) } -> std::convertible_to<std::string>;
};
template <class T>
concept HasStringMethod = requires(const T& v) {
  { v.String() } -> std::convertible_to<std::string>;
};
template <class T>
concept MapLike = requires(const T& m) {
  typename T::key_type;
  typename T::mapped_type;
  m.begin();
  m.end();
};
template <class T>
concept RangeLike = requires(const T& r) {
  std::begin(r);
  std::end(r);
}
&&!MapLike<T>;

template <class T>
struct IsDuration : std::false_type {};
template <class R, class P>
struct IsDuration<std::chrono::duration<R, P>> : std::true_type {};
template <class T>
struct IsSystemTimePoint : std::false_type {};
template <class D>
struct IsSystemTimePoint<std::chrono::time_point<std::chrono::system_clock, D>> : std::true_type {};
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsSmartPtr : std::false_type {};
template <class T, class D>
struct IsSmartPtr<std::unique_ptr<T, D>> : std::true_type {};
template <class T>
struct IsSmartPtr<std::shared_ptr<T>> : std::true_type {};

template <class T>
inline constexpr bool kIsCharArray =
    std::is_array_v<T>&& std::is_same_v<std::remove_cv_t<std::remove_extent_t<T>>, char>;
template <class T>
struct IsStdMap : std::false_type {};
template <class K, class V, class C, class A>
struct IsStdMap<std::map<K, V, C, A>> : std::true_type {};

template <class T>
inline constexpr bool kIsText =
    kIsCharArray<T> || std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view> ||
    std::is_same_v<T, const char*> || std::is_same_v<T, char*>;

template <class T>
struct Formatter;

}  // namespace detail

// One operand: a reference to the caller's value plus the functions that format it and
// name its type. Lives only for the duration of one formatting call.
class Arg {
 public:
  Arg() = default;  // "no operand" (the terminator of an operand list)
  template <class T>
  Arg(const T& v);  // NOLINT: implicit on purpose, so operand lists read naturally

  bool Present() const { return fn_ != nullptr; }
  // A text operand (Sprint puts no blank next to it).
  bool IsString() const { return isString_; }
  std::string TypeName() const { return typeFn_ != nullptr ? typeFn_(p_) : "<nil>"; }
  // The value as an integer, for '*' widths and precisions.
  std::optional<int64_t> AsInt() const { return intValue_; }

 private:
  friend class FormatState;
  using FormatFn = void (*)(FormatState&, const void*, char);
  using TypeFn = std::string (*)(const void*);
  const void* p_ = nullptr;
  FormatFn fn_ = nullptr;
  TypeFn typeFn_ = nullptr;
  bool isString_ = false;
  std::optional<int64_t> intValue_;
};

struct FormatState::Field {
  std::string_view name;
  Arg value;
};

template <class T>
void FormatState::WriteValue(const T& v, char verb) {
  FormatArg(Arg(v), verb);
}

namespace detail {

template <class T>
std::string typeNameOf();

template <class T>
std::string typeNameOfValue(const T& v) {
  if constexpr (HasHuxTypeName<T>) {
    return HuxTypeName(v);
  } else {
    return typeNameOf<T>();
  }
}

template <class T>
std::string typeNameOf() {
  using U = std::remove_cv_t<T>;
  if constexpr (std::is_same_v<U, std::nullptr_t>) {
    return "<nil>";
  } else if constexpr (std::is_same_v<U, bool>) {
    return "bool";
  } else if constexpr (std::is_same_v<U, char>) {
    return "char";
  } else if constexpr (std::is_integral_v<U>) {
    std::string base = std::is_signed_v<U> ? "int" : "uint";
    if constexpr (std::is_same_v<U, int> || std::is_same_v<U, unsigned>) {
      return base;
    } else {
      return base + std::to_string(sizeof(U) * 8);
    }
  } else if constexpr (std::is_same_v<U, float>) {
    return "float32";
  } else if constexpr (std::is_floating_point_v<U>) {
    return "float64";
  } else if constexpr (kIsText<U>) {
    return "string";
  } else if constexpr (std::is_same_v<U, runtime::Error>) {
    return "*errors.errorString";
  } else if constexpr (IsDuration<U>::value) {
    return "time.Duration";
  } else if constexpr (IsSystemTimePoint<U>::value) {
    return "time.Time";
  } else if constexpr (IsOptional<U>::value) {
    return std::string("*").append(typeNameOf<typename U::value_type>());
  } else if constexpr (IsSmartPtr<U>::value) {
    return std::string("*").append(typeNameOf<typename U::element_type>());
  } else if constexpr (std::is_pointer_v<U>) {
    return std::string("*").append(typeNameOf<std::remove_pointer_t<U>>());
  } else if constexpr (MapLike<U>) {
    return std::string("map[")
        .append(typeNameOf<typename U::key_type>())
        .append("]")
        .append(typeNameOf<typename U::mapped_type>());
  } else if constexpr (RangeLike<U>) {
    return std::string("[]").append(
        typeNameOf<std::remove_cvref_t<decltype(*std::begin(std::declval<U&>()))>>());
  } else if constexpr (HasHuxTypeName<U> && std::is_default_constructible_v<U>) {
    return HuxTypeName(U{});
  } else {
    return demangle(typeid(U).name());
  }
}

// Ranges: [a b c] / []T{a, b, c}; each element formatted with the verb.
template <class R>
void formatRange(FormatState& st, const R& r, char verb) {
  using Elem = std::remove_cvref_t<decltype(*std::begin(r))>;
  if (st.sharpV) {
    st.Write(typeNameOf<R>());
    st.Write('{');
    bool first = true;
    for (const auto& e : r) {
      if (!first) {
        st.Write(", ");
      }
      first = false;
      st.FormatArg(Arg(static_cast<const Elem&>(e)), verb);
    }
    st.Write('}');
    return;
  }
  st.Write('[');
  bool first = true;
  for (const auto& e : r) {
    if (!first) {
      st.Write(' ');
    }
    first = false;
    st.FormatArg(Arg(static_cast<const Elem&>(e)), verb);
  }
  st.Write(']');
}

// Maps: map[k:v k2:v2] in key order (unordered maps are sorted as Go's fmt does).
template <class M>
void formatMap(FormatState& st, const M& m, char verb) {
  using K = typename M::key_type;
  using V = typename M::mapped_type;
  std::vector<std::pair<const K*, const V*>> entries;
  entries.reserve(m.size());
  for (const auto& [k, v] : m) {
    entries.emplace_back(&k, &v);
  }
  if constexpr (!IsStdMap<M>::value) {
    if constexpr (requires(const K& a, const K& b) { a < b; }) {
      std::sort(entries.begin(), entries.end(),
                [](const auto& a, const auto& b) { return *a.first < *b.first; });
    }
  }
  if (st.sharpV) {
    st.Write(typeNameOf<M>());
    st.Write('{');
  } else {
    st.Write("map[");
  }
  bool first = true;
  for (const auto& [k, v] : entries) {
    if (!first) {
      st.Write(st.sharpV ? ", " : " ");
    }
    first = false;
    st.FormatArg(Arg(*k), verb);
    st.Write(':');
    st.FormatArg(Arg(*v), verb);
  }
  st.Write(st.sharpV ? '}' : ']');
}

template <class T>
struct Formatter {
  static void Format(FormatState& st, const T& v, char verb) {
    if constexpr (HasHuxFormat<T>) {
      HuxFormat(st, v, verb);
    } else if constexpr (HasStringMethod<T>) {
      formatStringer(st, std::string(v.String()), verb);
    } else if constexpr (std::is_same_v<T, std::nullptr_t>) {
      formatNil(st, "", verb);
    } else if constexpr (std::is_same_v<T, bool>) {
      formatBool(st, v, verb);
    } else if constexpr (std::is_same_v<T, char>) {
      formatChar(st, v, verb);
    } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
      formatInt(st, static_cast<int64_t>(v), verb);
    } else if constexpr (std::is_integral_v<T>) {
      formatUint(st, static_cast<uint64_t>(v), verb, true);
    } else if constexpr (std::is_enum_v<T>) {
      using U = std::underlying_type_t<T>;
      Formatter<U>::Format(st, static_cast<U>(v), verb);
    } else if constexpr (std::is_floating_point_v<T>) {
      formatFloat(st, static_cast<double>(v), std::is_same_v<T, float>, verb);
    } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view>) {
      formatString(st, v, verb);
    } else if constexpr (std::is_same_v<T, const char*> || std::is_same_v<T, char*>) {
      if (v == nullptr) {
        formatNil(st, "*uint8", verb);
      } else {
        formatString(st, std::string_view(v), verb);
      }
    } else if constexpr (kIsCharArray<T>) {
      formatString(st, std::string_view(v, ::strnlen(v, std::extent_v<T>)), verb);
    } else if constexpr (std::is_same_v<T, runtime::Error>) {
      formatError(st, v, verb);
    } else if constexpr (std::is_same_v<T, runtime::Status>) {
      if (v.Ok()) {
        formatNil(st, "error", verb);
      } else {
        formatError(st, v.Err(), verb);
      }
    } else if constexpr (IsDuration<T>::value) {
      formatDuration(st, std::chrono::duration_cast<std::chrono::nanoseconds>(v), verb);
    } else if constexpr (IsSystemTimePoint<T>::value) {
      formatWallTime(st, std::chrono::time_point_cast<std::chrono::system_clock::duration>(v),
                     verb);
    } else if constexpr (IsOptional<T>::value) {
      if (!v.has_value()) {
        formatNil(st, typeNameOf<T>(), verb);
      } else {
        st.FormatArg(Arg(*v), verb);
      }
    } else if constexpr (IsSmartPtr<T>::value || std::is_pointer_v<T>) {
      if (v == nullptr) {
        formatNil(st, typeNameOf<T>(), verb);
      } else {
        st.FormatArg(Arg(*v), verb);
      }
    } else if constexpr (MapLike<T>) {
      formatMap(st, v, verb);
    } else if constexpr (RangeLike<T>) {
      formatRange(st, v, verb);
    } else {
      static_assert(
          sizeof(T) == 0,
          "no formatter for this type: add HuxFormat(text::FormatState&, const T&, char)");
    }
  }
};

}  // namespace detail

template <class T>
Arg::Arg(const T& v) {
  using U = std::remove_cv_t<T>;
  p_ = &v;
  fn_ = [](FormatState& st, const void* p, char verb) {
    detail::Formatter<U>::Format(st, *static_cast<const U*>(p), verb);
  };
  typeFn_ = [](const void* p) { return detail::typeNameOfValue<U>(*static_cast<const U*>(p)); };
  if constexpr (!detail::HasHuxFormat<U> && !detail::HasStringMethod<U>) {
    isString_ = detail::kIsText<U>;
  }
  if constexpr (std::is_integral_v<U> && !std::is_same_v<U, bool>) {
    if constexpr (std::is_unsigned_v<U>) {
      if (static_cast<uint64_t>(v) <= static_cast<uint64_t>(INT64_MAX)) {
        intValue_ = static_cast<int64_t>(v);
      }
    } else {
      intValue_ = static_cast<int64_t>(v);
    }
  }
}

// The formatting entries behind Sprintf, Sprint and Sprintln: `args` holds `count`
// operands (followed by one empty Arg).
std::string sprintfArgs(std::string_view format, const Arg* args, size_t count);
std::string sprintArgs(const Arg* args, size_t count, bool ln);
void appendSprintf(std::string& out, std::string_view format, const Arg* args, size_t count);
void appendSprint(std::string& out, const Arg* args, size_t count, bool ln);

}  // namespace hux::text

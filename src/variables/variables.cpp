#include "variables/variables.h"

#include <cstring>
#include <mutex>

#include "log/log.h"
#include "runtime/select.h"
#include "sys/layouts/sysctl_tree.h"
#include "sys/sysctl_access.h"
#include "telemetry/scrub.h"

namespace hux::variables {

namespace {

// The last value sent per name, shared by every sender of the process.
std::mutex lastSentMu;
std::map<std::string, std::string>& lastSent() {
  static std::map<std::string, std::string> m;
  return m;
}

std::vector<int> withMeta(int meta, const std::vector<int>& oid) {
  std::vector<int> q{0, meta};
  q.insert(q.end(), oid.begin(), oid.end());
  return q;
}

template <class T>
T readAs(const std::vector<std::byte>& b) {
  T v;
  std::memcpy(&v, b.data(), sizeof v);
  return v;
}

bool printable(const std::string& s) {
  for (unsigned char c : s) {
    if (c != '\n' && (c < 32 || c > 126)) {
      return false;
    }
  }
  return true;
}

}  // namespace

std::pair<std::string, std::string> MibToNameAndValue(sys::SysctlSource& src,
                                                      const std::vector<int>& oid) {
  namespace L = sys::layouts;
  auto nameQ = withMeta(1, oid);
  auto name = sys::Sysctl(src, nameQ, nameQ.size());
  if (!name.Ok()) {
    return {};
  }
  auto fmtQ = withMeta(4, oid);
  auto format = sys::SysctlRawBytes(src, fmtQ, fmtQ.size());
  if (!format.Ok() || format->size() < 4) {
    return {};
  }
  const auto kind = readAs<std::uint32_t>(*format);
  if (kind & L::kCtlFlagSkip) {
    return {};
  }
  const std::uint32_t type = kind & L::kCtlTypeMask;
  // Integers: the C types (int, long, 64-bit) in a 4- or 8-byte value, the fixed-size
  // types (FreeBSD 14 exports many vm counters as U32) in a value of exactly their width.
  struct IntType {
    std::uint32_t type;
    bool isSigned;
    std::size_t width;  // 0: 4 or 8
  };
  static constexpr IntType kIntTypes[] = {
      {L::kCtlTypeInt, true, 0},  {L::kCtlTypeS64, true, 0},   {L::kCtlTypeLong, true, 0},
      {L::kCtlTypeUint, false, 0}, {L::kCtlTypeUlong, false, 0}, {L::kCtlTypeU64, false, 0},
      {L::kCtlTypeU8, false, 1},  {L::kCtlTypeU16, false, 2},  {L::kCtlTypeU32, false, 4},
      {L::kCtlTypeS8, true, 1},   {L::kCtlTypeS16, true, 2},   {L::kCtlTypeS32, true, 4},
  };
  for (const IntType& t : kIntTypes) {
    if (t.type != type) {
      continue;
    }
    auto raw = sys::SysctlRawBytes(src, oid, oid.size());
    if (!raw.Ok()) {
      return {};
    }
    const std::size_t n = raw->size();
    if (t.width != 0 ? n != t.width : n != 4 && n != 8) {
      return {};
    }
    switch (n) {
      case 1:
        return {*name, t.isSigned ? std::to_string(readAs<std::int8_t>(*raw))
                                  : std::to_string(readAs<std::uint8_t>(*raw))};
      case 2:
        return {*name, t.isSigned ? std::to_string(readAs<std::int16_t>(*raw))
                                  : std::to_string(readAs<std::uint16_t>(*raw))};
      case 4:
        return {*name, t.isSigned ? std::to_string(readAs<std::int32_t>(*raw))
                                  : std::to_string(readAs<std::uint32_t>(*raw))};
      default:
        return {*name, t.isSigned ? std::to_string(readAs<std::int64_t>(*raw))
                                  : std::to_string(readAs<std::uint64_t>(*raw))};
    }
  }
  if (type != L::kCtlTypeString) {
    return {};  // nodes, opaque records
  }
  auto s = sys::Sysctl(src, oid, oid.size());
  if (!s.Ok() || !printable(*s)) {
    return {};
  }
  return {*name, *s};
}

VariableSet GetVariables(sys::SysctlSource& src) {
  VariableSet vars;
  std::vector<int> oid{1};
  for (int i = 0; i < kMaxOids; ++i) {
    auto nextQ = withMeta(2, oid);
    auto next = sys::SysctlRawBytes(src, nextQ, nextQ.size());
    if (!next.Ok()) {
      return vars;  // past the last OID
    }
    const size_t n = next->size() / sizeof(int);
    if (n == 0 || n > kMaxOidDepth) {
      // Deeper than the query buffer holds: the walk cannot continue past it reliably.
      return vars;
    }
    oid.assign(n, 0);
    std::memcpy(oid.data(), next->data(), n * sizeof(int));
    auto [name, value] = MibToNameAndValue(src, oid);
    if (!name.empty() && name.size() <= kMaxNameLen && value.size() <= kMaxValueLen) {
      vars[telemetry::ScrubMetricName(name)] = value;
    }
  }
  log::Warnf("getVariables failed: loop");
  return {};
}

void SendVarsToAPI(runtime::Channel<VariableSet>& in, const ReportFn& report, std::uint64_t host,
                   polytick::Ticker& ticker, bool onlyChanged, const StateFactory& newState,
                   std::minstd_rand& rng) {
  checkin::StatePtr state = newState("SendVarsToAPI");
  struct ExitGuard {
    checkin::State& s;
    ~ExitGuard() { s.Exit(); }
  } exitGuard{*state};
  polytick::SubscriberPtr sub = ticker.Subscribe(state->Name());
  struct UnsubGuard {
    polytick::Subscriber& s;
    ~UnsubGuard() { s.Unsubscribe(); }
  } unsubGuard{*sub};
  sub->SetPeriod(0, 0);
  polytick::TickChannel& ticks = sub->C();

  VariableSet pending;
  int batches = 0;
  bool hammerWarned = false;
  bool inputOpen = true;
  for (;;) {
    bool done = false;
    runtime::Select sel;
    if (inputOpen) {
      sel.Recv(in, [&](std::optional<VariableSet> set) {
        if (!set) {
          if (pending.empty()) {
            done = true;
          } else {
            inputOpen = false;
          }
          return;
        }
        bool took = false;
        {
          std::lock_guard<std::mutex> lock(lastSentMu);
          for (auto& [name, value] : *set) {
            auto it = lastSent().find(name);
            if (onlyChanged && it != lastSent().end() && it->second == value) {
              continue;
            }
            lastSent()[name] = value;
            pending[name] = value;
            took = true;
          }
        }
        if (took && batches < 10) {
          if (batches == 9 && !hammerWarned) {
            if (pending.size() < 50) {
              log::Printf("SendVarsToAPI hammered by %v", pending);
            } else {
              log::Printf("SendVarsToAPI hammered by %d vars", pending.size());
            }
            hammerWarned = true;
          }
          const auto r = static_cast<std::int64_t>(rng() % 600);
          sub->SetPeriod(r + 300, r + 295);
          ++batches;
        }
      });
    }
    sel.Recv(ticks, [&](std::optional<polytick::Tick> tick) {
      if (!tick) {
        if (!pending.empty()) {
          log::Warnln("exiting SendVarsToAPI with", pending.size(), "unsent variables");
        }
        done = true;
        return;
      }
      if (!pending.empty()) {
        log::Printf("sending %d variables to API", pending.size());
        auto outcome = report(host, pending);
        if (!outcome.Ok()) {
          state->Error("");
          log::Warnln("error sending variables:", outcome.Err());
          batches = 0;
          return;
        }
        if (outcome->status != 200) {
          state->Error("");
          log::Warnln("error sending variables:", outcome->status, outcome->statusText);
          batches = 0;
          return;
        }
      }
      sub->SetPeriod(0, 0);
      state->Ok();
      pending.clear();
      batches = 0;
      if (!inputOpen) {
        done = true;
      }
    });
    sel.Wait();
    if (done) {
      return;
    }
  }
}

void SendVarsTask(sys::SysctlSource& src, const ReportFn& report,
                  const std::map<std::string, std::string>& hostProperties, std::uint64_t host,
                  polytick::Ticker& ticker, const StateFactory& newState) {
  VariableSet vars = GetVariables(src);
  for (const auto& [k, v] : hostProperties) {
    vars[k] = v;
  }
  if (vars.empty()) {
    log::Printf("getVariables() returned an empty set");
    return;
  }
  runtime::Channel<VariableSet> in(10);
  (void)in.TrySend(std::move(vars));
  in.Close();
  std::minstd_rand rng(std::random_device{}());
  SendVarsToAPI(in, report, host, ticker, false, newState, rng);
}

void ResetLastSentForTest() {
  std::lock_guard<std::mutex> lock(lastSentMu);
  lastSent().clear();
}

}  // namespace hux::variables

#include "prof/profile_builder.h"

#include <unordered_map>

#include "gzip/gzip.h"
#include "prof/proto_writer.h"
#include "prof/symbols.h"

namespace hux::prof {

namespace {

// Field numbers of profile.proto.
namespace profile {
constexpr int kSampleType = 1, kSample = 2, kMapping = 3, kLocation = 4, kFunction = 5,
              kStringTable = 6, kTimeNanos = 9, kDurationNanos = 10, kPeriodType = 11,
              kPeriod = 12, kComment = 13;
}
namespace valueType {
constexpr int kType = 1, kUnit = 2;
}
namespace sample {
constexpr int kLocationId = 1, kValue = 2, kLabel = 3;
}
namespace label {
constexpr int kKey = 1, kStr = 2, kNum = 3, kNumUnit = 4;
}
namespace mapping {
constexpr int kId = 1, kMemoryStart = 2, kMemoryLimit = 3, kFileOffset = 4, kFilename = 5,
              kBuildId = 6, kHasFunctions = 7;
}
namespace location {
constexpr int kId = 1, kMappingId = 2, kAddress = 3, kLine = 4;
}
namespace line {
constexpr int kFunctionId = 1;
}
namespace function {
constexpr int kId = 1, kName = 2, kSystemName = 3;
}

class StringTable {
 public:
  StringTable() { index(""); }
  std::int64_t index(const std::string& s) {
    auto [it, added] = ids_.emplace(s, static_cast<std::int64_t>(strings_.size()));
    if (added) {
      strings_.push_back(s);
    }
    return it->second;
  }
  const std::vector<std::string>& strings() const { return strings_; }

 private:
  std::unordered_map<std::string, std::int64_t> ids_;
  std::vector<std::string> strings_;
};

ProtoWriter valueTypeMessage(StringTable& st, const ValueType& vt) {
  ProtoWriter w;
  w.Int64(valueType::kType, st.index(vt.type));
  w.Int64(valueType::kUnit, st.index(vt.unit));
  return w;
}

}  // namespace

ProfileBuilder::ProfileBuilder(std::vector<ValueType> sampleTypes, ValueType periodType,
                               std::int64_t period)
    : sampleTypes_(std::move(sampleTypes)), periodType_(std::move(periodType)), period_(period) {}

void ProfileBuilder::AddSample(std::span<const std::uintptr_t> stack,
                               std::vector<std::int64_t> values, std::vector<Label> labels) {
  values.resize(sampleTypes_.size());
  samples_.push_back(Sample{{stack.begin(), stack.end()}, std::move(values), std::move(labels)});
}

std::string ProfileBuilder::Encode() const {
  StringTable st;
  ProtoWriter out;
  for (const auto& vt : sampleTypes_) {
    out.Message(profile::kSampleType, valueTypeMessage(st, vt));
  }

  Symbolizer symbols;
  std::unordered_map<std::uintptr_t, std::uint64_t> locationIds;
  std::unordered_map<std::string, std::uint64_t> functionIds;
  std::vector<ProtoWriter> locations;
  std::vector<ProtoWriter> functions;

  auto locationOf = [&](std::uintptr_t pc) {
    auto [it, added] = locationIds.emplace(pc, locationIds.size() + 1);
    if (!added) {
      return it->second;
    }
    ProtoWriter loc;
    loc.Uint64(location::kId, it->second);
    int obj = symbols.ObjectOf(pc);
    if (obj >= 0) {
      loc.Uint64(location::kMappingId, static_cast<std::uint64_t>(obj) + 1);
    }
    loc.Uint64(location::kAddress, pc);
    Symbolizer::Symbol sym = symbols.FunctionAt(pc);
    if (!sym.name.empty()) {
      auto [fit, fadded] = functionIds.emplace(sym.name, functionIds.size() + 1);
      if (fadded) {
        ProtoWriter fn;
        fn.Uint64(function::kId, fit->second);
        fn.Int64(function::kName, st.index(sym.name));
        fn.Int64(function::kSystemName, st.index(sym.systemName));
        functions.push_back(std::move(fn));
      }
      ProtoWriter ln;
      ln.Uint64(line::kFunctionId, fit->second);
      loc.Message(location::kLine, ln);
    }
    locations.push_back(std::move(loc));
    return it->second;
  };

  for (const auto& s : samples_) {
    ProtoWriter w;
    std::vector<std::uint64_t> ids;
    ids.reserve(s.stack.size());
    for (std::uintptr_t pc : s.stack) {
      ids.push_back(locationOf(pc));
    }
    w.PackedUint64(sample::kLocationId, ids);
    w.PackedInt64(sample::kValue, s.values);
    for (const auto& l : s.labels) {
      ProtoWriter lw;
      lw.Int64(label::kKey, st.index(l.key));
      if (l.isNum) {
        lw.Int64(label::kNum, l.num);
        lw.Int64(label::kNumUnit, st.index(l.numUnit));
      } else {
        lw.Int64(label::kStr, st.index(l.str));
      }
      w.Message(sample::kLabel, lw);
    }
    out.Message(profile::kSample, w);
  }

  // Every executable segment, so a reader can place any address; names are resolved here.
  for (std::size_t i = 0; i < symbols.Objects().size(); ++i) {
    const MappedObject& m = symbols.Objects()[i];
    ProtoWriter w;
    w.Uint64(mapping::kId, i + 1);
    w.Uint64(mapping::kMemoryStart, m.start);
    w.Uint64(mapping::kMemoryLimit, m.limit);
    w.Uint64(mapping::kFileOffset, m.offset);
    w.Int64(mapping::kFilename, st.index(m.path));
    w.Int64(mapping::kBuildId, st.index(m.buildId));
    w.Bool(mapping::kHasFunctions, true);
    out.Message(profile::kMapping, w);
  }
  for (const auto& l : locations) {
    out.Message(profile::kLocation, l);
  }
  for (const auto& f : functions) {
    out.Message(profile::kFunction, f);
  }

  out.Int64(profile::kTimeNanos,
            std::chrono::duration_cast<std::chrono::nanoseconds>(start_.time_since_epoch()).count());
  out.Int64(profile::kDurationNanos, duration_.count());
  out.Message(profile::kPeriodType, valueTypeMessage(st, periodType_));
  out.Int64(profile::kPeriod, period_);
  std::vector<std::int64_t> commentIds;
  for (const auto& c : comments_) {
    commentIds.push_back(st.index(c));
  }
  out.PackedInt64(profile::kComment, commentIds);

  // The string table last: every message above has added its strings by now.
  for (const auto& s : st.strings()) {
    out.Bytes(profile::kStringTable, s);
  }
  return out.Take();
}

runtime::Result<std::string> ProfileBuilder::EncodeGzip() const {
  return gzip::Compress(Encode(), -1);
}

}  // namespace hux::prof

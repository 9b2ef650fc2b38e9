#include "prof/profile_builder.h"

#include <span>
#include <unordered_map>

#include "gzip/gzip.h"
#include "prof/proto_writer.h"
#include "prof/symbols.h"

namespace hux::prof {

namespace {

// Field numbers of profile.proto.
namespace profile {
constexpr int kSampleType = 1, kSample = 2, kMapping = 3, kLocation = 4, kFunction = 5,
              kStringTable = 6, kTimeNanos = 9, kDurationNanos = 10, kPeriodType = 11, kPeriod = 12,
              kComment = 13;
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

// The profile's locations and functions, one entry each per distinct program counter and
// function name, numbered from 1 in the order the samples first reach them.
class LocationTable {
 public:
  explicit LocationTable(StringTable& st) : st_(st) {}

  std::uint64_t idOf(std::uintptr_t pc) {
    auto [it, added] = locationIds_.emplace(pc, locationIds_.size() + 1);
    if (added) {
      locations_.push_back(locationMessage(it->second, pc));
    }
    return it->second;
  }

  const Symbolizer& symbols() const { return symbols_; }
  const std::vector<ProtoWriter>& locations() const { return locations_; }
  const std::vector<ProtoWriter>& functions() const { return functions_; }

 private:
  ProtoWriter locationMessage(std::uint64_t id, std::uintptr_t pc) {
    ProtoWriter loc;
    loc.Uint64(location::kId, id);
    int obj = symbols_.ObjectOf(pc);
    if (obj >= 0) {
      loc.Uint64(location::kMappingId, static_cast<std::uint64_t>(obj) + 1);
    }
    loc.Uint64(location::kAddress, pc);
    Symbolizer::Symbol sym = symbols_.FunctionAt(pc);
    if (!sym.name.empty()) {
      ProtoWriter ln;
      ln.Uint64(line::kFunctionId, functionIdOf(sym));
      loc.Message(location::kLine, ln);
    }
    return loc;
  }

  std::uint64_t functionIdOf(const Symbolizer::Symbol& sym) {
    auto [it, added] = functionIds_.emplace(sym.name, functionIds_.size() + 1);
    if (added) {
      ProtoWriter fn;
      fn.Uint64(function::kId, it->second);
      fn.Int64(function::kName, st_.index(sym.name));
      fn.Int64(function::kSystemName, st_.index(sym.systemName));
      functions_.push_back(std::move(fn));
    }
    return it->second;
  }

  StringTable& st_;
  Symbolizer symbols_;
  std::unordered_map<std::uintptr_t, std::uint64_t> locationIds_;
  std::unordered_map<std::string, std::uint64_t> functionIds_;
  std::vector<ProtoWriter> locations_;
  std::vector<ProtoWriter> functions_;
};

ProtoWriter labelMessage(StringTable& st, const Label& l) {
  ProtoWriter w;
  w.Int64(label::kKey, st.index(l.key));
  if (l.isNum) {
    w.Int64(label::kNum, l.num);
    w.Int64(label::kNumUnit, st.index(l.numUnit));
  } else {
    w.Int64(label::kStr, st.index(l.str));
  }
  return w;
}

ProtoWriter sampleMessage(StringTable& st, LocationTable& table,
                          std::span<const std::uintptr_t> stack,
                          const std::vector<std::int64_t>& values,
                          const std::vector<Label>& labels) {
  ProtoWriter w;
  std::vector<std::uint64_t> ids;
  ids.reserve(stack.size());
  for (std::uintptr_t pc : stack) {
    ids.push_back(table.idOf(pc));
  }
  w.PackedUint64(sample::kLocationId, ids);
  w.PackedInt64(sample::kValue, values);
  for (const auto& l : labels) {
    w.Message(sample::kLabel, labelMessage(st, l));
  }
  return w;
}

ProtoWriter mappingMessage(StringTable& st, std::uint64_t id, const MappedObject& m) {
  ProtoWriter w;
  w.Uint64(mapping::kId, id);
  w.Uint64(mapping::kMemoryStart, m.start);
  w.Uint64(mapping::kMemoryLimit, m.limit);
  w.Uint64(mapping::kFileOffset, m.offset);
  w.Int64(mapping::kFilename, st.index(m.path));
  w.Int64(mapping::kBuildId, st.index(m.buildId));
  w.Bool(mapping::kHasFunctions, true);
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

// The string table's indices follow the order strings are first met, so the messages are
// built in a fixed order: sample types, samples (with their functions), mappings, the rest.
std::string ProfileBuilder::Encode() const {
  StringTable st;
  ProtoWriter out;
  for (const auto& vt : sampleTypes_) {
    out.Message(profile::kSampleType, valueTypeMessage(st, vt));
  }

  LocationTable table(st);
  for (const auto& s : samples_) {
    out.Message(profile::kSample, sampleMessage(st, table, s.stack, s.values, s.labels));
  }
  // Every executable segment, so a reader can place any address; names are resolved here.
  const auto& objects = table.symbols().Objects();
  for (std::size_t i = 0; i < objects.size(); ++i) {
    out.Message(profile::kMapping, mappingMessage(st, i + 1, objects[i]));
  }
  for (const auto& l : table.locations()) {
    out.Message(profile::kLocation, l);
  }
  for (const auto& f : table.functions()) {
    out.Message(profile::kFunction, f);
  }

  out.Int64(
      profile::kTimeNanos,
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

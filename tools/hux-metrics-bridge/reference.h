#pragma once

// The metrics reference (docs/metrics.md, compiled in) as the bridge reads it: every row's
// name pattern, type, unit and meaning, turned into the Prometheus family a metric name
// belongs to.
//
// Naming. A family is "hux_" and the metric's components joined by "_", with:
//   - the components that stand for a disk or interface (`device`), a CPU (`cpu`) or a
//     program (`program`) taken out of the name and made a label instead;
//   - the unit moved to the end in its base unit, the value scaled to it: µs become
//     "_seconds" (/ 1e6), nanosecond durations "_seconds" (/ 1e9), bytes "_bytes", per
//     mille "_ratio" (/ 1e3), "/s" "_per_second";
//   - counters ('d' and 'c') named with "_total" on their samples;
//   - a gauge whose name would end in a word the formats keep for their own samples
//     ("count", "sum", "bucket", "total") followed by its unit ("_count_processes").
// The prefix keeps these families apart from node_exporter's `node_` ones when both run on
// a host, and says where they come from.
// A per-device statistic summed over all devices (os.disk.bytes_read) would get the name
// of the per-device family; it gets "all" in front of its last component instead
// (hux_os_disk_all_read_bytes_total), so no family mixes sums with their parts.
// A name that matches no row keeps all of its components, made legal.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hux::bridge {

enum class Kind : std::uint8_t { kGauge, kCounter, kSummary };

// What a metric name turns into; shared by every series of the family.
struct FamilyInfo {
  std::string name;  // without "_total" for counters; summaries add "_sum" and "_count"
  std::string help;
  Kind kind = Kind::kGauge;
  double divisor = 1;  // every wire value is divided by it (to seconds, to a ratio)
  bool documented = false;
};

struct Match {
  FamilyInfo family;
  std::string labelName;   // "" when the name has no labelled component
  std::string labelValue;
};

enum class MatchStatus { kOk, kTypeMismatch };

class Reference {
 public:
  // Reads the table rows of the reference's markdown text.
  static Reference FromMarkdown(std::string_view text);
  // The reference compiled into the program.
  static const Reference& Builtin();

  // The family and label of a metric name sent with type letter `type` ('c', 'd', 'g',
  // 't'). A name the reference lists only with another type gives kTypeMismatch.
  MatchStatus Resolve(std::string_view name, std::uint8_t type, Match& out) const;

  std::size_t RowCount() const { return rows_.size(); }

  struct Component {
    std::string text;  // literal text, or the placeholder's word
    bool placeholder = false;
  };
  struct Row {
    std::vector<Component> components;
    std::uint8_t type = 0;
    std::string unit;
    std::string meaning;
    bool summed = false;  // a per-X statistic summed over all X (gets "all")
    int placeholders = 0;
  };

 private:
  std::vector<Row> rows_;
};

// The label a placeholder becomes, or "" when its component stays in the name.
std::string_view LabelForPlaceholder(std::string_view word);

// `s` with every byte that a metric name may not hold replaced by '_'.
std::string LegalMetricName(std::string_view s);

// `s` as valid UTF-8, each byte of an invalid sequence written as the text \xHH (as
// hux-aggr-listen shows them). The formats and the stores take only UTF-8 label values and
// HELP texts, and Prometheus refuses the whole page over one that is not, every host's
// series with it; the names of programs and devices are bytes to the kernel.
std::string ValidUtf8(std::string_view s);

}  // namespace hux::bridge

// The process table as kvm_getprocs hands it over: a count that may disagree with the bytes,
// records of a foreign size, names without a terminating zero, negative sizes and times.
// The reader must take whole records only and never more than it was offered.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "../fuzz_input.h"
#include "ps/process_tracker.h"
#include "sys/layouts/kinfo_proc.h"
#include "sys/process_table.h"

using namespace hux;

namespace {

class BytesTable final : public sys::ProcessTable {
 public:
  BytesTable(int count, std::size_t pageSize, std::string_view records)
      : count_(count), pageSize_(pageSize), records_(records) {}
  bool Open(std::string*) override { return true; }
  std::span<const std::byte> GetProcs(int, int, int* count) override {
    *count = count_;
    return {reinterpret_cast<const std::byte*>(records_.data()), records_.size()};
  }
  void Close() override {}
  std::size_t PageSize() override { return pageSize_; }

 private:
  int count_;
  std::size_t pageSize_;
  std::string_view records_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in(data, size);
  const int count = in.Int<std::int32_t>();
  const std::size_t pageSize = std::size_t{1} << (in.Byte() % 17);
  const std::size_t limit = in.Int<std::uint16_t>();
  // The records, copied so that the sanitizer sees the end of the buffer exactly.
  const std::string records(in.Rest());
  BytesTable table(count, pageSize, records);
  std::vector<ps::ProcessRawData> out;
  const ps::ProcReadResult r = ps::getProcStats(table, out, limit);
  const std::size_t whole = records.size() / sys::layouts::kKinfoProcSize;
  if (r.offered > whole || out.size() > r.offered || out.size() > limit || r.ok != !out.empty()) {
    std::abort();
  }
  for (const auto& p : out) {
    if (p.pid == 0 || p.Name().empty() || p.Name().size() > sys::layouts::kCommLen) {
      std::abort();
    }
  }
  return 0;
}

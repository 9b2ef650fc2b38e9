// The host variables walk over a kernel whose meta answers (next, name, oidfmt) and values
// are the input's: names without their zero, "next" answers that go back or loop, OIDs
// deeper than CTL_MAXNAME, formats of unknown kinds, sizes that change between the probe
// and the read. The walk must end, and keep its limits on names and values.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "../fuzz_input.h"
#include "sys/layouts/sysctl_tree.h"
#include "sys/sysctl_source.h"
#include "variables/variables.h"

using namespace hux;

namespace {

// Every call takes its answer from the input: one control byte (0: no such variable, 1:
// out of memory, else an answer of the next `control` - 2 bytes). A read after a probe answers
// with the probed bytes unless the next control byte is odd, when the value changed in
// between and a new answer follows. Past the input's end every variable is gone.
class InputSysctl final : public sys::SysctlSource {
 public:
  explicit InputSysctl(fuzz::Input& in) : in_(in) {}
  int Sysctl(std::span<const int>, void* out, std::size_t* outLen, int* err) override {
    if (out == nullptr || !probed_ || (in_.Byte() & 1) != 0) {
      const std::uint8_t control = in_.Byte();
      if (control < 2) {
        probed_ = false;
        *err = control == 0 ? ENOENT : ENOMEM;
        return -1;
      }
      value_ = std::string(in_.Take(control - 2u));
    }
    probed_ = out == nullptr;
    return sys::layouts::SysctlCopyOut(
        sys::layouts::Bytes(reinterpret_cast<const std::byte*>(value_.data()), value_.size()),
        out, outLen, err);
  }
  int SysctlByName(const std::string&, void*, std::size_t*, int* err) override {
    *err = ENOENT;
    return -1;
  }

 private:
  fuzz::Input& in_;
  std::string value_;
  bool probed_ = false;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in(data, size);
  InputSysctl src(in);
  const variables::VariableSet vars = variables::GetVariables(src);
  for (const auto& [name, value] : vars) {
    if (name.size() > variables::kMaxNameLen || value.size() > variables::kMaxValueLen) {
      std::abort();
    }
  }
  return 0;
}

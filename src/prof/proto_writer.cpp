#include "prof/proto_writer.h"

namespace hux::prof {

void ProtoWriter::PackedUint64(int field, std::span<const std::uint64_t> vs) {
  if (vs.empty()) {
    return;
  }
  std::string body;
  for (std::uint64_t v : vs) {
    appendVarint(body, v);
  }
  Bytes(field, body);
}

void ProtoWriter::PackedInt64(int field, std::span<const std::int64_t> vs) {
  if (vs.empty()) {
    return;
  }
  std::string body;
  for (std::int64_t v : vs) {
    appendVarint(body, static_cast<std::uint64_t>(v));
  }
  Bytes(field, body);
}

}  // namespace hux::prof

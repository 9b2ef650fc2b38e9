// What both encodings make of one fixed list, against reviewed files. The cases of one
// encoding alone are in its own file.

#include <gtest/gtest.h>

#include <cstdio>

#include "aggregator/binary_encoding.h"
#include "aggregator/plain_encoding.h"
#include "golden.h"
#include "observations.h"

namespace hux::aggregator {
namespace {

using telemetry::Observation;
using testing::obs;

std::string hexDump(std::span<const std::uint8_t> d) {
  std::string out;
  char tmp[4];
  for (size_t i = 0; i < d.size(); ++i) {
    std::snprintf(tmp, sizeof(tmp), "%02x", d[i]);
    out += tmp;
    out += (i % 16 == 15 || i + 1 == d.size()) ? "\n" : " ";
  }
  return out;
}

// What both encodings make of one fixed list, kept as reviewed files.
TEST(EncodingGoldenTest, Datagrams) {
  std::vector<Observation> list = {
      obs(12345, "os.cpu.user", 12.5, 'g'),
      obs(12345, "os.cpu.system", 0.25, 'g'),
      obs(12345, "os.disk.ada0.bytes_read", 123456789012, 'd'),
      obs(12345, "os.net.em0.good_octets_recvd", 98765, 'd'),
      obs(12345, "os.mem.free", 0.000001, 'g'),
      obs(12345, "agents.hux_os_metrics.dropped_ticks", 3, 'g'),
      obs(12345, "agents.hux_os_metrics.api.duration", 1500, 't'),
      obs(12345, "agents.hux_os_metrics.metrics_sent.count", 7, 'c'),
  };
  std::array<std::uint8_t, kMaxDatagramSize> buf{};
  BinbufResult r = EncodeObservationsBinbuf(list, buf);
  ASSERT_EQ(r.n, list.size());
  EXPECT_EQ(hux::testing::CompareGolden("aggregator/binary_datagram.hex",
                                        hexDump(std::span(buf.data(), r.length))),
            "");
  std::string plain;
  for (const auto& o : list) {
    EncodeObservation(o, plain);
    plain.push_back('\n');
  }
  EXPECT_EQ(hux::testing::CompareGolden("aggregator/plain_datagram.txt", plain), "");
}

}  // namespace
}  // namespace hux::aggregator

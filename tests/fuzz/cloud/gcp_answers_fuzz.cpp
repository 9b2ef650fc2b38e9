// What Google's services answer: Cloud Monitoring's pages of metric descriptors and time
// series, OAuth 2.0 token answers, google.rpc.Status error bodies, RFC 3339 times, units,
// and credentials files (service-account keys with any PEM, authorized users). The first
// byte picks the reader; an error value or a result, never a crash.

#include <cstddef>
#include <cstdint>
#include <string>

#include "../fuzz_input.h"
#include "answer_http.h"
#include "cloud/gcp/credentials.h"
#include "cloud/gcp/metadata.h"
#include "cloud/gcp/metric_client.h"
#include "cloud/gcp/metric_unit.h"
#include "cloud/gcp/point.h"
#include "cloud/gcp/rpc_status.h"
#include "cloud/gcp/token.h"
#include "runtime/clock.h"

using namespace hux;

namespace {

void points(const gcp::TimeSeriesPage& page) {
  for (const auto& ts : page.timeSeries) {
    auto adapt = gcp::ValueAdaptorFor(ts.valueType);
    (void)gcp::MetricKindFromName(ts.metricKind);
    (void)gcp::ConvertGCMetricNameToTAMBER(ts.metricType, "By");
    for (const auto& p : ts.points) {
      if (adapt && p.value) {
        (void)(*adapt)(*p.value);
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in(data, size);
  const std::uint8_t which = in.Byte();
  static runtime::RealClock clock;
  switch (which % 7) {
    case 0: {
      if (auto page = gcp::ParseDescriptorPage(in.Rest())) {
        for (const auto& d : page->metricDescriptors) {
          (void)gcp::NormalizeUnit(d.unit);
        }
      }
      break;
    }
    case 1:
      if (auto page = gcp::ParseTimeSeriesPage(in.Rest())) {
        points(*page);
      }
      break;
    case 2: (void)gcp::ParseTokenResponse(in.Rest(), clock.Monotonic()); break;
    case 3: (void)gcp::RpcErrorFromResponse(400 + which, in.Rest()).Text(); break;
    case 4: (void)gcp::ParseRfc3339(in.Rest()); break;
    case 5:
      if (auto unit = gcp::NormalizeUnit(in.Rest())) {
        (void)gcp::UnitFactor(*unit);
      }
      break;
    case 6: {
      // A credentials file; the token endpoint and the metadata server answer from the rest.
      const std::string file(in.Until('\0'));
      fuzz::AnswerHttp http(in);
      auto httpPtr = std::make_shared<fuzz::AnswerHttp>(in);
      const gcp::Getenv env = [](const std::string& name) -> std::string {
        return name == gcp::kMetadataHostEnv ? "127.0.0.1:1" : "";
      };
      gcp::MetadataClient metadata(clock, env, httpPtr);
      gcp::CredentialsEnv cenv{clock, env, http, metadata};
      if (auto c = gcp::CredentialsFromJSON(file, cenv, gcp::kMonitoringReadScope)) {
        if (c->tokens) {
          (void)c->tokens->Fetch(nullptr);
        }
      }
      break;
    }
  }
  return 0;
}

// Google credentials files (service-account keys with any PEM in them, authorized users,
// unknown types) and what the token endpoint and the metadata server answer when the
// credentials are used. The first piece of the input (up to a zero byte) is the file; the
// answers follow, one per request, each ended by a zero byte.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "../fuzz_input.h"
#include "answer_http.h"
#include "cloud/gcp/credentials.h"
#include "cloud/gcp/metadata.h"
#include "runtime/clock.h"

using namespace hux;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in(data, size);
  static runtime::RealClock clock;
  const std::string file(in.Until('\0'));
  fuzz::AnswerHttp http(in);
  const gcp::Getenv env = [](const std::string& name) -> std::string {
    return name == gcp::kMetadataHostEnv ? "127.0.0.1:1" : "";
  };
  gcp::MetadataClient metadata(clock, env, std::make_shared<fuzz::AnswerHttp>(in));
  const gcp::CredentialsEnv cenv{clock, env, http, metadata};
  if (auto c = gcp::CredentialsFromJSON(file, cenv, gcp::kMonitoringReadScope)) {
    if (c->tokens) {
      (void)c->tokens->Fetch(nullptr);
    }
  }
  (void)metadata.ProjectID();
  return 0;
}

#pragma once

// The Compute Engine metadata server, found as Google's client libraries find it: the
// address in GCE_METADATA_HOST ("host" or "host:port"), else the link-local 169.254.169.254.
// Every request carries "Metadata-Flavor: Google", dials directly (never through a proxy,
// which could not reach the link-local address and must not see the tokens) and has short
// time limits, so a host outside Google Cloud learns that quickly.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "cloud/gcp/token.h"
#include "net/http_client.h"
#include "runtime/channel.h"
#include "runtime/clock.h"
#include "runtime/result.h"

namespace hux::gcp {

// Reads one environment variable ("" when unset); injected so tests choose the environment.
using Getenv = std::function<std::string(const std::string&)>;

inline constexpr const char* kMetadataHostEnv = "GCE_METADATA_HOST";
inline constexpr const char* kMetadataDefaultHost = "169.254.169.254";
inline constexpr runtime::Duration kMetadataDialTimeout = std::chrono::seconds(2);
inline constexpr runtime::Duration kMetadataRequestTimeout = std::chrono::seconds(5);

class MetadataClient {
 public:
  // `http` must dial directly; null builds such a client on `clock` with the limits above.
  MetadataClient(runtime::Clock& clock, const Getenv& getenv,
                 std::shared_ptr<net::HttpClient> http = nullptr);

  const std::string& Host() const { return host_; }

  // Whether a metadata server answers at Host(): its root must answer with the header
  // "Metadata-Flavor: Google". Asked once; the answer is kept for the life of the client.
  bool OnGCE(runtime::Latch* cancel = nullptr);

  // The value at computeMetadata/v1/<suffix>, for example "instance/name". Errors:
  //   metadata: GCE metadata "instance/name" not defined          (404)
  //   metadata: GCE metadata "instance/name" returned status 503
  //   or the transport's error.
  runtime::Result<std::string> Get(std::string_view suffix, runtime::Latch* cancel = nullptr);
  // Get, trimmed of white space.
  runtime::Result<std::string> ProjectID(runtime::Latch* cancel = nullptr);
  runtime::Result<std::string> InstanceName(runtime::Latch* cancel = nullptr);

  // Tokens of the instance's default service account (not cached: wrap in
  // CachingTokenSource).
  TokenSourcePtr DefaultTokenSource();

 private:
  runtime::Clock& clock_;
  std::string host_;
  std::shared_ptr<net::HttpClient> http_;
  std::mutex mu_;
  std::optional<bool> onGce_;
};

}  // namespace hux::gcp

#include "cloud/gcp/metadata.h"

#include "net/transport.h"
#include "text/text.h"

namespace hux::gcp {

namespace {

std::shared_ptr<net::HttpClient> directClient(runtime::Clock& clock) {
  net::TransportOptions o;
  o.limits.dialTimeout = kMetadataDialTimeout;
  o.limits.responseHeaderTimeout = kMetadataRequestTimeout;
  o.requestTimeout = kMetadataRequestTimeout;
  // No proxy function and no dialer: every connection is dialled directly.
  auto t = net::Transport::Create(std::move(o), clock);
  return t ? std::shared_ptr<net::HttpClient>(*t) : nullptr;
}

runtime::Result<std::string> metadataGet(net::HttpClient* http, const std::string& host,
                                         std::string_view suffix, runtime::Latch* cancel) {
  if (http == nullptr) {
    return runtime::Error("metadata: no HTTP client");
  }
  net::HttpRequest req;
  req.method = "GET";
  req.url = "http://" + host + "/computeMetadata/v1/" + std::string(suffix);
  req.headers = {{"Metadata-Flavor", "Google"}};
  req.timeout = kMetadataRequestTimeout;
  auto res = http->Do(req, cancel);
  if (!res) {
    return res.Err();
  }
  const std::string what = "metadata: GCE metadata " + text::Quote(suffix);
  if (res->status == 404) {
    return runtime::Error(what + " not defined");
  }
  if (res->status != 200) {
    return runtime::Error(what + " returned status " + std::to_string(res->status));
  }
  return std::move(res->body);
}

// Holds what it needs by value, so credentials built on it outlive the client that made it.
class MetadataTokenSource final : public TokenSource {
 public:
  MetadataTokenSource(std::shared_ptr<net::HttpClient> http, std::string host,
                      runtime::Clock& clock)
      : http_(std::move(http)), host_(std::move(host)), clock_(clock) {}
  runtime::Result<Token> Fetch(runtime::Latch* cancel) override {
    auto body = metadataGet(http_.get(), host_, "instance/service-accounts/default/token", cancel);
    if (!body) {
      return runtime::Error("compute: cannot fetch token: " + body.Err().Message());
    }
    return ParseTokenResponse(*body, clock_.Monotonic());
  }

 private:
  std::shared_ptr<net::HttpClient> http_;
  std::string host_;
  runtime::Clock& clock_;
};

}  // namespace

MetadataClient::MetadataClient(runtime::Clock& clock, const Getenv& getenv,
                               std::shared_ptr<net::HttpClient> http)
    : clock_(clock), http_(std::move(http)) {
  host_ = getenv ? getenv(kMetadataHostEnv) : "";
  if (host_.empty()) {
    host_ = kMetadataDefaultHost;
  }
  if (!http_) {
    http_ = directClient(clock_);
  }
}

bool MetadataClient::OnGCE(runtime::Latch* cancel) {
  std::lock_guard<std::mutex> lock(mu_);
  if (onGce_) {
    return *onGce_;
  }
  net::HttpRequest req;
  req.method = "GET";
  req.url = "http://" + host_ + "/";
  req.headers = {{"Metadata-Flavor", "Google"}};
  req.timeout = kMetadataRequestTimeout;
  auto res = http_ ? http_->Do(req, cancel) : runtime::Result<net::HttpResponse>(
                                                  runtime::Error("no HTTP client"));
  bool on = res && res->Header("Metadata-Flavor") == "Google";
  // A cancelled probe says nothing about the host: ask again next time.
  if (cancel == nullptr || !cancel->IsClosed()) {
    onGce_ = on;
  }
  return on;
}

runtime::Result<std::string> MetadataClient::Get(std::string_view suffix, runtime::Latch* cancel) {
  return metadataGet(http_.get(), host_, suffix, cancel);
}

runtime::Result<std::string> MetadataClient::ProjectID(runtime::Latch* cancel) {
  auto v = Get("project/project-id", cancel);
  if (!v) {
    return v;
  }
  return std::string(text::TrimSpace(*v));
}

runtime::Result<std::string> MetadataClient::InstanceName(runtime::Latch* cancel) {
  auto v = Get("instance/name", cancel);
  if (!v) {
    return v;
  }
  return std::string(text::TrimSpace(*v));
}

TokenSourcePtr MetadataClient::DefaultTokenSource() {
  return std::make_shared<MetadataTokenSource>(http_, host_, clock_);
}

}  // namespace hux::gcp

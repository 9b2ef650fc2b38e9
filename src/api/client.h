#pragma once

// The agent's one way to the monitoring service's HTTPS JSON API. Every endpoint operation
// (api/endpoints.h) is a thin wrapper around Client::MakeRequest, which builds the URL
// (base URI + "/v2" + path + query), sets the bearer token and the fixed headers, sends
// JSON bodies gzip-compressed, mutes writes in dry-run mode, turns a status above 299 into
// an error, decodes the answer and counts the traffic. Nothing is retried: callers log the
// failure and their next periodic run is the retry.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "api/api_response.h"
#include "api/endpoints.h"
#include "net/http_client.h"
#include "runtime/clock.h"

namespace hux::api {

inline constexpr std::string_view kApiVersion = "v2";
inline constexpr std::string_view kClientVersion = "v0.2.4";
// The service's public API endpoint; the agent replaces it with its `api-uri` option.
inline constexpr std::string_view kDefaultBaseUri = "https://api.pellmoss.com/api";
// Overall time limit of one request.
inline constexpr runtime::Duration kRequestTimeout = std::chrono::seconds(60);
// Largest response body the client decodes or logs; bigger answers are an error (a hostile
// or broken service must not make the agent grow).
inline constexpr std::size_t kMaxResponseBody = 32 * 1024 * 1024;

// Receives the client's only log line, the unexpected-payload warning, already formatted.
class Logger {
 public:
  virtual ~Logger() = default;
  virtual void Warnf(const std::string& line) = 0;
};

// Traffic counters: requests performed and request body bytes sent, by first path segment.
struct Stats {
  std::uint64_t RequestCount = 0;
  std::uint64_t BytesTotal = 0;
  std::map<std::string, std::uint64_t> BytesSent;
};

// A request body given as bytes instead of a value to encode as JSON.
struct Stream {
  std::string Data;
  std::string ContentType;
  std::string ContentEncoding;  // sent when not compressed here
  bool GzipIt = false;          // compress before sending
};

// A response target taking the raw body instead of decoding JSON. ContentType is sent as
// "Accept" and ContentEncoding as "Accept-Encoding" when not empty.
struct StreamWriter {
  std::string* Sink = nullptr;
  std::string ContentType;
  std::string ContentEncoding;
};

// What MakeRequest sends: nothing, JSON text (compressed and sent as "application/json"),
// or a byte stream.
struct RequestBody {
  enum class Kind { kNone, kJson, kStream };
  Kind kind = Kind::kNone;
  std::string json;  // kJson: the encoded value
  Stream stream;     // kStream

  static RequestBody None() { return {}; }
  static RequestBody Json(std::string encoded) {
    RequestBody b;
    b.kind = Kind::kJson;
    b.json = std::move(encoded);
    return b;
  }
  static RequestBody Bytes(Stream s) {
    RequestBody b;
    b.kind = Kind::kStream;
    b.stream = std::move(s);
    return b;
  }
};

// Where MakeRequest puts the answer: nowhere (the body is drained and, when not empty,
// logged as unexpected), a parsed JSON document, or a byte sink.
struct ResponseTarget {
  nlohmann::json* json = nullptr;
  StreamWriter* writer = nullptr;
  static ResponseTarget None() { return {}; }
  static ResponseTarget Json(nlohmann::json& j) { return {&j, nullptr}; }
  static ResponseTarget Writer(StreamWriter& w) { return {nullptr, &w}; }
};

class Client {
 public:
  // NewClient: a client sending `token` as bearer token through `http` (the process-wide
  // transport). Registers itself for the package-level GetStats. `http` must outlive it.
  Client(net::HttpClient& http, std::string token);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Start-up settings; not to be changed once tasks use the client.
  // The base URI, as given by `api-uri` (a trailing "/" is kept as given).
  void SetBaseUri(std::string uri) { baseUri_ = std::move(uri); }
  const std::string& BaseUri() const { return baseUri_; }
  // Dry-run: every request other than GET and HEAD is answered with a synthetic 200.
  void SetReadOnly(bool readOnly) { readOnly_ = readOnly; }
  bool ReadOnly() const { return readOnly_; }
  // gzip level of request bodies, -1 (zlib's default) to 9.
  void SetCompressionLevel(int level) { compressionLevel_ = level; }
  void SetLogger(Logger* log) { log_ = log; }
  // Replaces the "User-Agent" header.
  void SetUserAgent(const std::string& ua) { Headers["User-Agent"] = ua; }

  // Requests performed, the sum of the byte counts and a copy of the per-key counts.
  Stats GetStats() const;

  // The one request routine. `path` begins with "/" and may carry a query part; `query`
  // is appended as "?k=v&..." in ascending key order. Returns the response (absent when
  // none arrived) and the error.
  ApiResult MakeRequest(std::string_view method, std::string_view path,
                        const std::map<std::string, std::string>* query, RequestBody body,
                        ResponseTarget result);

  const std::string& Token() const { return token_; }

  // Headers put on every request ("Accept", "Cache-Control", "Pragma", "Authorization",
  // "User-Agent").
  std::map<std::string, std::string> Headers;

  AgentsService Agents;
  AssertsService Asserts;
  EventsService Events;
  HostsService Hosts;
  MetricsService Metrics;
  PingService Ping;
  QueriesService Queries;
  InstallTokensService Tokens;

 private:
  // The steps of MakeRequest, in the order it takes them.
  class AnswerBody;
  runtime::Status encodeBody(RequestBody& body, net::HttpRequest& req, std::string& contentType,
                             std::string& contentEncoding, std::uint64_t& byteCount) const;
  void takeAnswer(runtime::Result<net::HttpResponse>& done, const net::HttpRequest& req,
                  AnswerBody& answer, ApiResult& out) const;
  bool decodeAnswer(std::string_view method, const AnswerBody& answer, const ResponseTarget& result,
                    ApiResult& out) const;
  void warnUnexpectedPayload(std::string_view method, std::string_view path,
                             const AnswerBody& answer) const;
  void count(std::string_view path, std::uint64_t bytes);
  std::string scrubPeerText(std::string text) const;
  std::string scrubOwnText(std::string text) const;

  net::HttpClient& http_;
  const std::string token_;
  std::string baseUri_{kDefaultBaseUri};
  bool gzipEnabled_ = true;
  int compressionLevel_ = -1;
  bool readOnly_ = false;
  Logger* log_ = nullptr;

  mutable std::mutex statsMux_;
  std::map<std::string, std::uint64_t> bytesSent_;
  std::uint64_t requestCount_ = 0;

  friend Stats GetStats();
};

// Traffic of every client of the process (a destroyed client's counts are kept), summed.
Stats GetStats();

}  // namespace hux::api

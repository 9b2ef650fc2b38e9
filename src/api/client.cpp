#include "api/client.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <sstream>
#include <vector>

#include <nlohmann/json.hpp>

#include "gzip/gzip.h"
#include "text/json_reader.h"
#include "text/text.h"

namespace hux::api {

namespace {

// The process's clients, for the package-level GetStats. The lock is always taken before a
// client's own counter lock.
struct Registry {
  std::mutex mu;
  std::vector<const Client*> clients;
  Stats retired;  // counts of destroyed clients, so the totals never go back
};

Registry& registry() {
  static Registry* r = new Registry();  // never destroyed: clients may outlive statics
  return *r;
}

void addStats(Stats& into, const Stats& from) {
  into.RequestCount += from.RequestCount;
  into.BytesTotal += from.BytesTotal;
  for (const auto& [k, v] : from.BytesSent) {
    into.BytesSent[k] += v;
  }
}

bool isRedirectStatus(int code) {
  return code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
}

// "POST" -> "Post", as the HTTP layer names the operation in its errors.
std::string urlErrorOp(std::string_view method) {
  std::string op(method);
  for (std::size_t i = 1; i < op.size(); ++i) {
    op[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(op[i])));
  }
  return op;
}

// %q of a text: quoted, with backslash escapes for quotes and bytes outside printable
// ASCII (enough for URLs and the made-printable payload excerpt).
std::string quoteText(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (char c : s) {
    auto uc = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (uc < 32 || uc > 126) {
      out += "\\x";
      out.push_back(text::kLowerHexDigits[uc >> 4]);
      out.push_back(text::kLowerHexDigits[uc & 15]);
    } else {
      out.push_back(c);
    }
  }
  out.push_back('"');
  return out;
}

// Declared body length of a response, -1 when unknown (no header, or the transport
// decoded a compressed answer, which makes the declared length meaningless).
std::int64_t contentLength(const ApiResponse& resp) {
  if (!resp.Header("Content-Encoding").empty()) {
    return -1;
  }
  std::string v = resp.Header("Content-Length");
  std::int64_t n = -1;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (v.empty() || ec != std::errc() || p != v.data() + v.size() || n < 0) {
    return -1;
  }
  return n;
}

bool allWhitespace(std::string_view s) {
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; });
}

// Parses one JSON document; nesting is bounded so a hostile answer cannot exhaust memory
// or the stack.
runtime::Status decodeJson(std::string_view body, nlohmann::json& into) {
  if (runtime::Status st = text::ReadJson(body, into); !st) {
    return runtime::Error("invalid JSON in response: " + st.Err().Message());
  }
  return {};
}

// Canonical header form: "x-hux-meta-foo" -> "X-Hux-Meta-Foo".
std::string CanonicalHeaderKey(std::string_view name) {
  for (char c : name) {
    bool token = std::isalnum(static_cast<unsigned char>(c)) || std::strchr("!#$%&'*+-.^_`|~", c);
    if (!token || c == '\0') {
      return std::string(name);  // not a valid header name: left as it is
    }
  }
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    auto uc = static_cast<unsigned char>(c);
    c = static_cast<char>(upper ? std::toupper(uc) : std::tolower(uc));
    upper = c == '-';
  }
  return out;
}

// "?a=1&b=x+y" in ascending key order, form-encoded; "" for an absent or empty map.
std::string BuildQueryString(const std::map<std::string, std::string>* query) {
  if (query == nullptr || query->empty()) {
    return "";
  }
  std::string out = "?";
  bool first = true;
  for (const auto& [k, v] : *query) {  // std::map: ascending key order
    if (!first) {
      out.push_back('&');
    }
    first = false;
    out += text::QueryEscape(k);
    out.push_back('=');
    out += text::QueryEscape(v);
  }
  return out;
}

// The counter key of a path: its first segment; "_" when empty or not beginning with "/".
std::string BytesSentKey(std::string_view path) {
  if (path.size() <= 1 || path.front() != '/') {
    return "_";
  }
  std::string_view rest = path.substr(1);
  std::string_view key = rest.substr(0, rest.find('/'));
  return key.empty() ? "_" : std::string(key);
}

}  // namespace

// ---- ApiResponse

std::string ApiResponse::Header(std::string_view name) const {
  return net::HeaderValue(Headers, name);
}

std::map<std::string, std::string> ApiResponse::Meta() const {
  static constexpr std::string_view kPrefix = "X-Hux-Meta-";
  std::map<std::string, std::string> out;
  for (const auto& h : Headers) {
    std::string name = CanonicalHeaderKey(h.name);
    auto pos = name.find(kPrefix);
    if (pos == std::string::npos) {
      continue;
    }
    name.erase(pos, kPrefix.size());
    out.emplace(std::move(name), h.value);  // the first value of a repeated header wins
  }
  return out;
}

// ---- Client

Client::Client(net::HttpClient& http, std::string token)
    : Agents(*this),
      Asserts(*this),
      Events(*this),
      Hosts(*this),
      Metrics(*this),
      Ping(*this),
      Queries(*this),
      Tokens(*this),
      http_(http),
      token_(std::move(token)) {
  Headers["Accept"] = "application/json";
  Headers["Cache-Control"] = "no-cache, no-store";
  Headers["Pragma"] = "no-cache";
  Headers["Authorization"] = "Bearer " + token_;
  Headers["User-Agent"] = "pellmoss-go-api-client/" + std::string(kClientVersion);
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mu);
  r.clients.push_back(this);
}

Client::~Client() {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mu);
  addStats(r.retired, GetStats());
  r.clients.erase(std::remove(r.clients.begin(), r.clients.end(), this), r.clients.end());
}

Stats Client::GetStats() const {
  std::lock_guard<std::mutex> lock(statsMux_);
  Stats s;
  s.RequestCount = requestCount_;
  s.BytesSent = bytesSent_;
  for (const auto& [k, v] : bytesSent_) {
    s.BytesTotal += v;
  }
  return s;
}

Stats GetStats() {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mu);
  Stats total = r.retired;
  for (const Client* c : r.clients) {
    addStats(total, c->GetStats());
  }
  return total;
}

void Client::count(std::string_view path, std::uint64_t bytes) {
  std::lock_guard<std::mutex> lock(statsMux_);
  ++requestCount_;
  if (bytes > 0) {
    bytesSent_[BytesSentKey(path)] += bytes;
  }
}

// The token must never show in an error text or a log line. A peer may repeat it anywhere
// in what it sends, so every text that came from a peer loses every copy of it. Our own
// texts (the transport's errors, URLs, addresses) can only hold it through the header that
// carries it; scrubbing them for the bare token would mangle unrelated text when the token
// is short (the token "1" in "127.0.0.1").
std::string Client::scrubPeerText(std::string text) const {
  return text::ReplaceAll(text, token_, "[token]");
}

std::string Client::scrubOwnText(std::string text) const {
  if (token_.empty()) {
    return text;
  }
  return text::ReplaceAll(text,
                          Headers.count("Authorization") != 0
                              ? std::string_view(Headers.at("Authorization"))
                              : std::string_view(),
                          "Bearer [token]");
}

namespace {

// Dry run: a write is answered here, without the network, as if the service had taken it.
ApiResponse dryRunAnswer(std::string_view method) {
  ApiResponse resp;
  resp.Status = "200 OK";
  resp.StatusCode = 200;
  resp.ContentLength = 0;
  resp.Method = std::string(method);
  return resp;
}

// A URL that cannot be sent is refused before the transport sees it.
runtime::Status checkUrl(const std::string& url) {
  if (std::any_of(url.begin(), url.end(),
                  [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; })) {
    return runtime::Error("parse " + quoteText(url) +
                          ": net/url: invalid control character in URL");
  }
  return {};
}

// The request's headers, each under its canonical name, later ones replacing earlier ones:
// the client's own, then those describing the body, then what a stream target accepts.
void setHeaders(net::HttpRequest& req, const std::map<std::string, std::string>& common,
                const std::string& contentType, const std::string& contentEncoding,
                const ResponseTarget& result) {
  std::map<std::string, std::string> headers;
  for (const auto& [k, v] : common) {
    headers[CanonicalHeaderKey(k)] = v;
  }
  headers["Content-Type"] = contentType;
  if (!contentEncoding.empty()) {
    headers["Content-Encoding"] = contentEncoding;
  }
  if (result.writer != nullptr) {
    if (!result.writer->ContentType.empty()) {
      headers["Accept"] = result.writer->ContentType;
    }
    if (!result.writer->ContentEncoding.empty()) {
      headers["Accept-Encoding"] = result.writer->ContentEncoding;
    }
  }
  for (auto& [k, v] : headers) {
    req.headers.push_back({k, v});
  }
}

// A status above 299 is an error; the response stays with it.
void checkStatus(ApiResult& out, std::uint64_t byteCount) {
  if (!out.Err && out.Response && out.Response->StatusCode > 299) {
    out.Err = runtime::Error("HTTP Status Code: " + out.Response->Status + " [sending " +
                             std::to_string(byteCount) + " bytes]");
  }
}

}  // namespace

// The answer is kept only as far as the target needs it: a decoded or copied body whole
// (up to the cap), an unexpected one as much as its warning shows. So an answer costs
// memory for what is kept of it, however much the service sends.
class Client::AnswerBody {
 public:
  static constexpr std::size_t kShown = 50;

  AnswerBody(const ResponseTarget& result, std::size_t tokenSize)
      : keepAll_(result.json != nullptr || result.writer != nullptr),
        // Enough to find every copy of the token that begins within the shown bytes.
        keepPrefix_(kShown + tokenSize) {}

  void Take(std::string_view piece) {
    bytes_ += piece.size();
    if (keepAll_) {
      if (tooLarge_ || piece.size() > kMaxResponseBody - kept_.size()) {
        tooLarge_ = true;
      } else {
        kept_.append(piece);
      }
    } else if (kept_.size() < keepPrefix_) {
      kept_.append(piece.substr(0, keepPrefix_ - kept_.size()));
    }
  }

  const std::string& Kept() const { return kept_; }
  std::uint64_t Bytes() const { return bytes_; }
  bool TooLarge() const { return tooLarge_; }

 private:
  const bool keepAll_;
  const std::size_t keepPrefix_;
  std::string kept_;
  std::uint64_t bytes_ = 0;
  bool tooLarge_ = false;
};

// Step 2: puts the body on the request, compressed when the client and the stream want
// it. Fills the content type and encoding to declare and the bytes to count (a body sent
// as it is has no length declared up front, so it is not counted).
runtime::Status Client::encodeBody(RequestBody& body, net::HttpRequest& req,
                                   std::string& contentType, std::string& contentEncoding,
                                   std::uint64_t& byteCount) const {
  if (body.kind == RequestBody::Kind::kJson) {
    body = RequestBody::Bytes(Stream{std::move(body.json), "application/json", "", true});
  }
  if (body.kind != RequestBody::Kind::kStream) {
    return {};
  }
  Stream& s = body.stream;
  contentType = s.ContentType;
  if (gzipEnabled_ && s.GzipIt) {
    auto z = gzip::Compress(s.Data, compressionLevel_);
    if (!z.Ok()) {
      return z.Err();
    }
    req.body = std::move(z.Value());
    contentEncoding = "gzip";
    byteCount = req.body.size();
  } else {
    req.body = std::move(s.Data);
    contentEncoding = s.ContentEncoding;
  }
  return {};
}

// Step 7: the transport's error, or its response wrapped (a refused redirect is both).
void Client::takeAnswer(runtime::Result<net::HttpResponse>& done, const net::HttpRequest& req,
                        AnswerBody& answer, ApiResult& out) const {
  if (!done.Ok()) {
    out.Err = runtime::Error(scrubOwnText(done.Err().Message()));
    return;
  }
  net::HttpResponse& hr = done.Value();
  ApiResponse resp;
  resp.StatusCode = hr.status;
  resp.Status =
      std::to_string(hr.status) + (hr.reason.empty() ? "" : " " + scrubPeerText(hr.reason));
  resp.Method = req.method;
  resp.Url = req.url;
  resp.Headers = std::move(hr.headers);
  resp.ContentLength = contentLength(resp);
  if (!hr.body.empty()) {  // an HttpClient that does not take the sink
    answer.Take(hr.body);
    hr.body.clear();
    hr.body.shrink_to_fit();
  }
  if (isRedirectStatus(hr.status) && !resp.Location().empty()) {
    out.Err = runtime::Error(urlErrorOp(req.method) + " " + quoteText(req.url) +
                             ": api-client does not follow HTTP redirects");
  }
  out.Response = std::move(resp);
}

// Step 9: the body into the target, also after a status error (an error body may carry
// details); a decoding error counts only when nothing failed before. Returns whether the
// body went to a target.
bool Client::decodeAnswer(std::string_view method, const AnswerBody& answer,
                          const ResponseTarget& result, ApiResult& out) const {
  if (!out.Response || (result.json == nullptr && result.writer == nullptr) ||
      out.Response->ContentLength == 0 || method == "HEAD") {
    return false;
  }
  std::optional<runtime::Error> decodeErr;
  if (answer.TooLarge()) {
    decodeErr =
        runtime::Error("response body too large: " + std::to_string(answer.Bytes()) + " bytes");
  } else if (result.writer != nullptr) {
    if (result.writer->Sink != nullptr) {
      result.writer->Sink->append(answer.Kept());
    }
  } else if (allWhitespace(answer.Kept())) {
    // End of input: not an error for a body of unknown length.
    if (out.Response->ContentLength > 0) {
      decodeErr = runtime::Error("EOF");
    }
  } else {
    runtime::Status st = decodeJson(answer.Kept(), *result.json);
    if (!st.Ok()) {
      decodeErr = runtime::Error(scrubPeerText(st.Err().Message()));
    }
  }
  if (decodeErr && !out.Err) {
    out.Err = std::move(decodeErr);
  }
  return true;
}

// Step 11: an answer nobody asked for is worth a warning: it usually means a changed API.
// Its first bytes are shown, made printable, with any part of the token blanked out.
void Client::warnUnexpectedPayload(std::string_view method, std::string_view path,
                                   const AnswerBody& answer) const {
  constexpr std::size_t kShown = AnswerBody::kShown;
  const std::string& kept = answer.Kept();
  std::string shown = kept.substr(0, kShown);
  if (!token_.empty()) {
    for (auto pos = kept.find(token_); pos != std::string::npos && pos < kShown;
         pos = kept.find(token_, pos + 1)) {
      for (std::size_t i = pos; i < std::min(kShown, pos + token_.size()); ++i) {
        shown[i] = '*';
      }
    }
  }
  for (char& c : shown) {
    auto uc = static_cast<unsigned char>(c);
    if (uc < 32 || uc > 126) {
      c = '.';
    }
  }
  log_->Warnf(std::string(method) + " " + std::string(path) + " unexpected payload[" +
              std::to_string(answer.Bytes()) + "] " + quoteText(shown));
}

ApiResult Client::MakeRequest(std::string_view method, std::string_view path,
                              const std::map<std::string, std::string>* query, RequestBody body,
                              ResponseTarget result) {
  ApiResult out;
  // 1. Dry run: writes are answered here and never counted.
  if (readOnly_ && method != "GET" && method != "HEAD") {
    out.Response = dryRunAnswer(method);
    return out;
  }

  // 2. Body.
  net::HttpRequest req;
  req.method = std::string(method);
  req.timeout = kRequestTimeout;
  std::string contentType = "application/json";
  std::string contentEncoding;
  std::uint64_t byteCount = 0;
  if (runtime::Status st = encodeBody(body, req, contentType, contentEncoding, byteCount); !st) {
    out.Err = st.Err();
    return out;
  }

  // 3. URL, and 4. a URL that cannot be sent.
  req.url = baseUri_ + "/" + std::string(kApiVersion) + std::string(path) + BuildQueryString(query);
  if (runtime::Status st = checkUrl(req.url); !st) {
    out.Err = st.Err();
    return out;
  }

  // 5. Headers.
  setHeaders(req, Headers, contentType, contentEncoding, result);

  // 6. Send (the transport enforces the 60 s limit of req.timeout).
  AnswerBody answer(result, token_.size());
  req.bodySink = [&answer](std::string_view piece) { answer.Take(piece); };
  auto done = http_.Do(req);

  // 7. The call's outcome, 8. its status, 9. the body into the target.
  takeAnswer(done, req, answer, out);
  checkStatus(out, byteCount);
  const bool consumed = decodeAnswer(method, answer, result, out);

  // 10. Counters: every request that reached the transport.
  count(path, byteCount);

  // 11. An unexpected answer.
  if (out.Response && !out.Err && !consumed && log_ != nullptr && answer.Bytes() > 0) {
    warnUnexpectedPayload(method, path, answer);
  }
  return out;
}

}  // namespace hux::api

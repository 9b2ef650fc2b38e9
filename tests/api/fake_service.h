#pragma once

// An in-process stand-in for the monitoring service on 127.0.0.1 (cpp-httplib), and a
// net::HttpClient over cpp-httplib's client for tests that do not need the agent's own
// transport.

#include <zlib.h>

#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// The system's cpp-httplib library is built with these; the header must agree.
#define CPPHTTPLIB_OPENSSL_SUPPORT
#define CPPHTTPLIB_ZLIB_SUPPORT
#define CPPHTTPLIB_BROTLI_SUPPORT
#include <httplib.h>

#include "net/http_client.h"

namespace hux::api::testing {

struct SeenRequest {
  std::string method;
  std::string path;   // without the query
  std::string query;  // raw, without "?"
  httplib::Headers headers;
  std::string body;   // as received, after the server undid a gzip Content-Encoding
  std::string Header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? "" : it->second;
  }
};

// Decompresses a gzip body with zlib directly ("" on failure).
inline std::string Gunzip(const std::string& in) {
  z_stream zs{};
  if (inflateInit2(&zs, 15 + 16) != Z_OK) {
    return "";
  }
  std::string out;
  char buf[4096];
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  int rc = Z_OK;
  while (rc == Z_OK) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    out.append(buf, sizeof buf - zs.avail_out);
  }
  inflateEnd(&zs);
  return rc == Z_STREAM_END ? out : "";
}

class FakeService {
 public:
  using Handler = std::function<void(const SeenRequest&, httplib::Response&)>;

  FakeService() {
    auto h = [this](const httplib::Request& req, httplib::Response& res) {
      SeenRequest seen;
      seen.method = req.method;
      seen.path = req.path;
      auto q = req.target.find('?');
      seen.query = q == std::string::npos ? "" : req.target.substr(q + 1);
      seen.headers = req.headers;
      seen.body = req.body;
      Handler handler;
      {
        std::lock_guard<std::mutex> lock(mu_);
        seen_.push_back(seen);
        handler = handler_;
      }
      if (handler) {
        handler(seen, res);
      } else {
        res.status = 200;
      }
    };
    const char* all = R"(/.*)";
    server_.Get(all, h);
    server_.Post(all, h);
    server_.Put(all, h);
    server_.Delete(all, h);
    server_.Options(all, h);
    server_.Patch(all, h);
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (port_ > 0 && !server_.is_running()) {
      std::this_thread::yield();
    }
  }
  ~FakeService() {
    server_.stop();
    thread_.join();
  }

  bool Ok() const { return port_ > 0; }
  int Port() const { return port_; }
  std::string BaseUri() const { return "http://127.0.0.1:" + std::to_string(port_) + "/api"; }
  void OnRequest(Handler h) {
    std::lock_guard<std::mutex> lock(mu_);
    handler_ = std::move(h);
  }
  std::vector<SeenRequest> Seen() {
    std::lock_guard<std::mutex> lock(mu_);
    return seen_;
  }
  SeenRequest Last() {
    std::lock_guard<std::mutex> lock(mu_);
    return seen_.empty() ? SeenRequest{} : seen_.back();
  }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = -1;
  std::mutex mu_;
  Handler handler_;
  std::vector<SeenRequest> seen_;
};

// net::HttpClient over cpp-httplib's client: plain HTTP, no redirects followed. Keeps the
// last request as the client handed it over (body still compressed).
class HttplibTransport final : public net::HttpClient {
 public:
  net::HttpRequest Last() {
    std::lock_guard<std::mutex> lock(mu_);
    return last_;
  }

  runtime::Result<net::HttpResponse> Do(const net::HttpRequest& req, runtime::Latch*) override {
    // "http://host:port/path?q" -> origin and target.
    auto schemeEnd = req.url.find("://");
    if (schemeEnd == std::string::npos) {
      return runtime::Error("bad url");
    }
    auto pathStart = req.url.find('/', schemeEnd + 3);
    std::string origin = req.url.substr(0, pathStart);
    std::string target = pathStart == std::string::npos ? "/" : req.url.substr(pathStart);
    {
      std::lock_guard<std::mutex> lock(mu_);
      last_ = req;
    }
    httplib::Client cli(origin);
    cli.set_decompress(false);
    cli.set_url_encode(false);  // the target is sent exactly as the client built it
    cli.set_follow_location(false);
    cli.set_keep_alive(false);
    httplib::Request hreq;
    hreq.method = req.method;
    hreq.path = target;
    for (const auto& h : req.headers) {
      hreq.headers.emplace(h.name, h.value);
    }
    hreq.body = req.body;
    auto res = cli.send(hreq);
    if (!res) {
      return runtime::Error(req.method + " \"" + req.url + "\": " + httplib::to_string(res.error()));
    }
    net::HttpResponse out;
    out.status = res->status;
    out.reason = res->reason;
    for (const auto& [k, v] : res->headers) {
      out.headers.push_back({k, v});
    }
    out.body = res->body;
    return out;
  }

 private:
  std::mutex mu_;
  net::HttpRequest last_;
};

}  // namespace hux::api::testing

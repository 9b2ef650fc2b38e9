#pragma once

// In-process stand-ins, on 127.0.0.1, for the Google endpoints the agent talks to: an
// OAuth 2.0 token endpoint, the Compute Engine metadata server and the Cloud Monitoring v3
// API. They answer in the JSON shapes Google documents; tests set the content. A
// service-account key is made with the openssl command at test time.

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// The system's cpp-httplib library is built with these; the header must agree.
#define CPPHTTPLIB_OPENSSL_SUPPORT
#define CPPHTTPLIB_ZLIB_SUPPORT
#define CPPHTTPLIB_BROTLI_SUPPORT
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "temp_dir.h"

namespace hux::gcp::testing {

struct Seen {
  std::string method;
  std::string path;
  std::multimap<std::string, std::string> params;  // query or form, decoded
  std::map<std::string, std::string> headers;      // names lower-cased
  std::string body;
  std::string Param(const std::string& k) const {
    auto it = params.find(k);
    return it == params.end() ? "" : it->second;
  }
  std::string Header(const std::string& k) const {
    auto it = headers.find(k);
    return it == headers.end() ? "" : it->second;
  }
};

// A loopback HTTP server whose answers are functions of the request, keyed by path
// (exact match; "*" answers every other path). Every request is recorded.
class FakeServer {
 public:
  using Handler = std::function<void(const Seen&, httplib::Response&)>;

  FakeServer() {
    auto h = [this](const httplib::Request& req, httplib::Response& res) {
      Seen s;
      s.method = req.method;
      s.path = req.path;
      for (const auto& [k, v] : req.params) {
        s.params.emplace(k, v);
      }
      for (const auto& [k, v] : req.headers) {
        std::string lower = k;
        for (auto& c : lower) {
          c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
        s.headers[lower] = v;
      }
      s.body = req.body;
      if (req.get_header_value("Content-Type") == "application/x-www-form-urlencoded") {
        httplib::Params form;
        httplib::detail::parse_query_text(req.body, form);
        for (const auto& [k, v] : form) {
          s.params.emplace(k, v);
        }
      }
      Handler handler;
      {
        std::lock_guard<std::mutex> lock(mu_);
        seen_.push_back(s);
        auto it = handlers_.find(s.path);
        if (it == handlers_.end()) {
          it = handlers_.find("*");
        }
        if (it != handlers_.end()) {
          handler = it->second;
        }
      }
      if (handler) {
        handler(s, res);
      } else {
        res.status = 404;
        res.set_content(R"({"error": {"code": 404, "message": "Not found", "status": "NOT_FOUND"}})",
                        "application/json");
      }
    };
    // One request per connection: an idle kept-alive connection would hold up stop() for
    // the server's keep-alive time.
    server_.set_keep_alive_max_count(1);
    server_.Get(R"(/.*)", h);
    server_.Post(R"(/.*)", h);
    server_.Get("/", h);
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (port_ > 0 && !server_.is_running()) {
      std::this_thread::yield();
    }
  }
  ~FakeServer() {
    server_.stop();
    thread_.join();
  }
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;

  bool Ok() const { return port_ > 0; }
  std::string HostPort() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string Url(const std::string& path) const { return "http://" + HostPort() + path; }

  void On(const std::string& path, Handler h) {
    std::lock_guard<std::mutex> lock(mu_);
    handlers_[path] = std::move(h);
  }
  std::vector<Seen> Requests(const std::string& path = "") {
    std::lock_guard<std::mutex> lock(mu_);
    if (path.empty()) {
      return seen_;
    }
    std::vector<Seen> out;
    for (const auto& s : seen_) {
      if (s.path == path) {
        out.push_back(s);
      }
    }
    return out;
  }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = -1;
  std::mutex mu_;
  std::map<std::string, Handler> handlers_;
  std::vector<Seen> seen_;
};

inline void JsonAnswer(httplib::Response& res, int status, const std::string& body) {
  res.status = status;
  res.set_content(body, "application/json; charset=UTF-8");
}

// The metadata server's behaviour: every answer carries "Metadata-Flavor: Google", and a
// request without that header is refused with 403, as on Compute Engine.
inline void ServeMetadata(FakeServer& s, const std::string& project, const std::string& instance,
                          const std::string& token = "ya29.metadata-token") {
  auto guarded = [](std::function<void(httplib::Response&)> f) {
    return [f](const Seen& r, httplib::Response& res) {
      res.set_header("Metadata-Flavor", "Google");
      if (r.Header("metadata-flavor") != "Google") {
        res.status = 403;
        res.set_content("Missing required header \"Metadata-Flavor\": \"Google\"\n", "text/html");
        return;
      }
      f(res);
    };
  };
  s.On("/", guarded([](httplib::Response& res) {
         res.set_content("computeMetadata/\n", "application/text");
       }));
  s.On("/computeMetadata/v1/project/project-id",
       guarded([project](httplib::Response& res) { res.set_content(project, "application/text"); }));
  s.On("/computeMetadata/v1/instance/name", guarded([instance](httplib::Response& res) {
         res.set_content(instance, "application/text");
       }));
  s.On("/computeMetadata/v1/instance/service-accounts/default/token",
       guarded([token](httplib::Response& res) {
         JsonAnswer(res, 200,
                    R"({"access_token":")" + token + R"(","expires_in":3599,"token_type":"Bearer"})");
       }));
}

// An RSA key made by openssl for this test run, with its public half for checking
// signatures.
struct TestKey {
  std::string privatePem;
  std::string publicPem;
  std::string dir;
  bool Ok() const { return !privatePem.empty() && !publicPem.empty(); }
};

inline TestKey MakeTestKey(const hux::testing::TempDir& dir) {
  // Key generation takes a good part of a second: one key serves the whole test binary.
  static std::mutex mu;
  static std::map<std::string, TestKey> made;
  std::lock_guard<std::mutex> lock(mu);
  if (!made.empty()) {
    TestKey k = made.begin()->second;
    k.dir = dir.Str();
    dir.WriteFile("key.pem", k.privatePem);
    dir.WriteFile("pub.pem", k.publicPem);
    return k;
  }
  TestKey k;
  k.dir = dir.Str();
  std::string key = dir.Str() + "/key.pem";
  std::string pub = dir.Str() + "/pub.pem";
  std::string cmd = "openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out '" + key +
                    "' 2>/dev/null && openssl pkey -in '" + key + "' -pubout -out '" + pub +
                    "' 2>/dev/null";
  if (std::system(cmd.c_str()) != 0) {
    return k;
  }
  k.privatePem = hux::testing::ReadFile(key);
  k.publicPem = hux::testing::ReadFile(pub);
  if (k.Ok()) {
    made["key"] = k;
  }
  return k;
}

// A service-account key file in Google's layout.
inline std::string ServiceAccountJson(const TestKey& key, const std::string& project,
                                      const std::string& tokenUri) {
  nlohmann::json j = {
      {"type", "service_account"},
      {"project_id", project},
      {"private_key_id", "5d2b3a1f0c9e8d7b6a5f4e3d2c1b0a9f8e7d6c5b"},
      {"private_key", key.privatePem},
      {"client_email", "metrics-reader@" + project + ".iam.gserviceaccount.com"},
      {"client_id", "113260135264418227812"},
      {"auth_uri", "https://accounts.google.com/o/oauth2/auth"},
      {"token_uri", tokenUri},
      {"auth_provider_x509_cert_url", "https://www.googleapis.com/oauth2/v1/certs"},
      {"client_x509_cert_url",
       "https://www.googleapis.com/robot/v1/metadata/x509/metrics-reader%40" + project +
           ".iam.gserviceaccount.com"},
      {"universe_domain", "googleapis.com"},
  };
  return j.dump(2);
}

// base64url decoding, for reading the JWT the agent sent.
inline std::string Base64UrlDecode(const std::string& in) {
  std::string b64 = in;
  for (auto& c : b64) {
    c = c == '-' ? '+' : c == '_' ? '/' : c;
  }
  while (b64.size() % 4 != 0) {
    b64 += '=';
  }
  std::string out(b64.size(), '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(b64.data()),
                          static_cast<int>(b64.size()));
  if (n < 0) {
    return "";
  }
  size_t pad = 0;
  for (size_t i = b64.size(); i > 0 && b64[i - 1] == '='; --i) {
    ++pad;
  }
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

// Whether `jwt` carries a valid RS256 signature by the key whose public half is `publicPem`.
inline bool VerifyRs256(const std::string& jwt, const std::string& publicPem) {
  auto dot = jwt.rfind('.');
  if (dot == std::string::npos) {
    return false;
  }
  std::string input = jwt.substr(0, dot);
  std::string sig = Base64UrlDecode(jwt.substr(dot + 1));
  BIO* bio = BIO_new_mem_buf(publicPem.data(), static_cast<int>(publicPem.size()));
  EVP_PKEY* pk = PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (pk == nullptr) {
    return false;
  }
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool ok = EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, pk) == 1 &&
            EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                             reinterpret_cast<const unsigned char*>(input.data()),
                             input.size()) == 1;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(pk);
  return ok;
}

}  // namespace hux::gcp::testing

#include "cloud/gcp/token.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "text/json_reader.h"
#include "text/text.h"

namespace hux::gcp {

namespace {

constexpr runtime::Duration kTokenRequestTimeout = std::chrono::seconds(30);

}  // namespace

std::string Token::AuthorizationValue() const {
  return (tokenType.empty() ? std::string("Bearer") : tokenType) + " " + accessToken;
}

runtime::Result<Token> CachingTokenSource::Fetch(runtime::Latch* cancel) {
  std::lock_guard<std::mutex> lock(mu_);
  if (cached_ && (cached_->expiry == runtime::kNoDeadline ||
                  clock_.Monotonic() + kTokenRefreshMargin < cached_->expiry)) {
    return *cached_;
  }
  auto fresh = base_->Fetch(cancel);
  if (!fresh) {
    return fresh.Err();
  }
  cached_ = *fresh;
  return *fresh;
}

runtime::Result<Token> ParseTokenResponse(std::string_view body, runtime::MonoTime now) {
  // Parse errors of the JSON library quote the text around the fault, which here is a
  // token: give only the position.
  nlohmann::json j;
  if (!text::ReadJson(body, j) || !j.is_object()) {
    return runtime::Error("oauth2: cannot parse the token response");
  }
  auto at = j.find("access_token");
  if (at == j.end() || !at->is_string() || at->get<std::string>().empty()) {
    return runtime::Error("oauth2: server response missing access_token");
  }
  Token t;
  t.accessToken = at->get<std::string>();
  if (auto tt = j.find("token_type"); tt != j.end() && tt->is_string()) {
    t.tokenType = tt->get<std::string>();
  }
  if (auto ex = j.find("expires_in"); ex != j.end()) {
    double secs = 0;
    if (ex->is_number()) {
      secs = ex->get<double>();
    } else if (ex->is_string()) {
      // Some issuers write the lifetime as a text ("3599").
      try {
        secs = std::stod(ex->get<std::string>());
      } catch (...) {
        secs = 0;
      }
    }
    // A lifetime beyond a day is not one Google gives; taking it as a day keeps a bogus
    // answer from overflowing the deadline arithmetic.
    secs = std::min(secs, 86400.0);
    if (secs > 0) {
      t.expiry = now + std::chrono::duration_cast<runtime::Duration>(
                           std::chrono::duration<double>(secs));
    }
  }
  return t;
}

runtime::Result<Token> FetchTokenFromEndpoint(net::HttpClient& http, runtime::Clock& clock,
                                              const std::string& url, const std::string& form,
                                              runtime::Latch* cancel) {
  net::HttpRequest req;
  req.method = "POST";
  req.url = url;
  req.headers = {{"Content-Type", "application/x-www-form-urlencoded"},
                 {"Accept", "application/json"}};
  req.body = form;
  req.timeout = kTokenRequestTimeout;
  auto res = http.Do(req, cancel);
  if (!res) {
    // The transport's text names the method and URL, never the form.
    return runtime::Error("oauth2: cannot fetch token: " + res.Err().Message());
  }
  if (res->status < 200 || res->status > 299) {
    nlohmann::json j;
    if (text::ReadJson(res->body, j) && j.is_object() && j.contains("error") && j["error"].is_string()) {
      std::string out = "oauth2: " + text::Quote(j["error"].get<std::string>());
      if (j.contains("error_description") && j["error_description"].is_string()) {
        out += " " + text::Quote(j["error_description"].get<std::string>());
      }
      return runtime::Error(out);
    }
    return runtime::Error("oauth2: cannot fetch token: " + std::to_string(res->status) + " " +
                          res->reason);
  }
  return ParseTokenResponse(res->body, clock.Monotonic());
}

}  // namespace hux::gcp

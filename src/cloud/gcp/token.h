#pragma once

// OAuth 2.0 access tokens: where they come from (a token endpoint, the metadata server)
// and the cache that keeps one until shortly before it expires. A token never appears in
// a log line or an error text; only its holder's Authorization header carries it.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "net/http_client.h"
#include "runtime/channel.h"
#include "runtime/clock.h"
#include "runtime/result.h"

namespace hux::gcp {

struct Token {
  std::string accessToken;
  std::string tokenType = "Bearer";
  // Monotonic, so a step of the wall clock cannot make a token look fresh; kNoDeadline
  // when the issuer gave no lifetime.
  runtime::MonoTime expiry = runtime::kNoDeadline;
  // "Bearer <token>".
  std::string AuthorizationValue() const;
};

class TokenSource {
 public:
  virtual ~TokenSource() = default;
  // A token, fetched now. `cancel`, when closed, aborts the request. Thread-safe.
  virtual runtime::Result<Token> Fetch(runtime::Latch* cancel) = 0;
};
using TokenSourcePtr = std::shared_ptr<TokenSource>;

// How long before its expiry a cached token is replaced: the margin Google's own libraries
// keep, so that a token is never sent in its last minutes (clock skew, slow requests) and
// the metadata server, which hands out the same token until five minutes before its end,
// gives a new one.
inline constexpr runtime::Duration kTokenRefreshMargin = std::chrono::seconds(225);

// Keeps the last token of `base` and fetches a new one when less than kTokenRefreshMargin
// of its life is left. Failures are not cached. Thread-safe; one fetch at a time.
class CachingTokenSource final : public TokenSource {
 public:
  CachingTokenSource(TokenSourcePtr base, runtime::Clock& clock)
      : base_(std::move(base)), clock_(clock) {}
  runtime::Result<Token> Fetch(runtime::Latch* cancel) override;

 private:
  TokenSourcePtr base_;
  runtime::Clock& clock_;
  std::mutex mu_;
  std::optional<Token> cached_;
};

// The token answer of an OAuth 2.0 endpoint or of the metadata server ({"access_token",
// "expires_in", "token_type"}), received at `now`. Errors name the missing field only.
runtime::Result<Token> ParseTokenResponse(std::string_view body, runtime::MonoTime now);

// POSTs the form `form` to the token endpoint `url` and reads the answer. An error answer
// reads as Go's oauth2 package words it: oauth2: "invalid_grant" "Invalid JWT Signature."
runtime::Result<Token> FetchTokenFromEndpoint(net::HttpClient& http, runtime::Clock& clock,
                                              const std::string& url, const std::string& form,
                                              runtime::Latch* cancel);

}  // namespace hux::gcp

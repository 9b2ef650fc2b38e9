#pragma once

// The signed assertion a service account exchanges for an access token (OAuth 2.0 JWT
// bearer grant, RFC 7523): a JWT signed with RS256 by the account's private key.

#include <cstdint>
#include <string>
#include <string_view>

#include "runtime/result.h"

namespace hux::gcp {

// base64url without padding (RFC 7515 section 2).
std::string Base64UrlEncode(std::string_view data);

// RSASSA-PKCS1-v1_5 with SHA-256 of `data`, by the PEM private key `pem` (PKCS#8 as in
// Google's key files, or PKCS#1). Errors never quote the key.
runtime::Result<std::string> SignRs256(std::string_view pem, std::string_view data);

struct JwtClaims {
  std::string issuer;    // iss: the account's e-mail address
  std::string scope;     // blank-separated scopes
  std::string audience;  // aud: the token endpoint
  std::int64_t issuedAt = 0;   // iat, seconds since the epoch
  std::int64_t expiresAt = 0;  // exp, at most an hour after iat
};

// header.claims.signature, the header naming the key id when one is given.
runtime::Result<std::string> MakeJwtAssertion(const JwtClaims& claims, std::string_view keyId,
                                              std::string_view pem);

}  // namespace hux::gcp

#pragma once

// AWS Signature Version 4 for the headers of one request (AWS4-HMAC-SHA256).

#include <string>
#include <string_view>

#include "cloud/aws/credentials.h"
#include "net/http_client.h"
#include "runtime/clock.h"
#include "runtime/result.h"

namespace hux::aws {

// Signs `req` in place for `region` and `service` at `now`: sets X-Amz-Date (replacing one
// given), X-Amz-Security-Token when the credentials carry a session token, and
// Authorization. Every header present is signed, and Host (taken from the URL as the
// transport sends it); User-Agent, Expect and framing headers are left unsigned, as the SDKs
// do. Fails only on a URL that does not parse.
runtime::Status SignV4(net::HttpRequest& req, const Credentials& creds, std::string_view region,
                       std::string_view service, runtime::WallTime now);

// The pieces of the signature, exposed for diagnosis in tests.
struct SigV4Parts {
  std::string canonicalRequest;
  std::string stringToSign;
  std::string signature;
  std::string authorization;
};
runtime::Result<SigV4Parts> ComputeSigV4(const net::HttpRequest& req, const Credentials& creds,
                                         std::string_view region, std::string_view service,
                                         std::string_view amzDate);

// Lower-case hex SHA-256 of `data`.
std::string Sha256Hex(std::string_view data);
// RFC 3986 percent-encoding as SigV4 wants it: unreserved characters (A-Z a-z 0-9 - . _ ~)
// kept, '/' kept when `keepSlash`, every other byte as %XX in upper case.
std::string UriEncode(std::string_view s, bool keepSlash = false);
// The YYYYMMDDTHHMMSSZ form of `t` (UTC).
std::string AmzDate(runtime::WallTime t);

}  // namespace hux::aws

#pragma once

// Absolute URLs as the transport and the proxy settings use them, parsed the way Go's
// net/url does for the forms we meet (scheme://[user[:password]@]host[:port][/path][?query]).
// A password never leaves this type in text form except through Password(): String() and
// every error text show it as "xxxxx".

#include <optional>
#include <string>
#include <string_view>

#include "runtime/result.h"

namespace hux::net {

class Url {
 public:
  // Errors read as: parse "RAW": missing protocol scheme (RAW with its user information
  // hidden).
  static runtime::Result<Url> Parse(std::string_view raw);
  // A proxy's URI: as Parse, except that the user information runs from "://" to the last
  // "@" of the text, whatever it holds. Operators paste passwords as they are, and one with
  // an unescaped "/", "?" or "#" would otherwise end the authority early, turn into a host
  // or a port, and be quoted in the error. No error shows any part of the user information.
  static runtime::Result<Url> ParseProxy(std::string_view raw);

  const std::string& Scheme() const { return scheme_; }  // lower case
  // Host as written, port included ("example.com:8080", "[::1]:443").
  const std::string& Host() const { return host_; }
  void SetHost(std::string host) { host_ = std::move(host); }
  // Host without port and brackets.
  std::string Hostname() const;
  // The port as written, "" when absent.
  std::string Port() const;
  bool HasUser() const { return hasUser_; }
  const std::string& Username() const { return user_; }
  bool HasPassword() const { return hasPassword_; }
  const std::string& Password() const { return password_; }
  // Escaped path as written ("" when absent), raw query without "?".
  const std::string& EscapedPath() const { return path_; }
  const std::string& RawQuery() const { return query_; }
  // The request target of an origin-form request: path (at least "/") and query.
  std::string RequestUri() const;
  // scheme://[user:xxxxx@]host/path?query.
  std::string Redacted() const;

 private:
  static runtime::Result<Url> parseShown(std::string_view raw, std::string_view shown);
  std::string scheme_;
  std::string host_;
  bool hasUser_ = false;
  std::string user_;
  bool hasPassword_ = false;
  std::string password_;
  std::string path_;
  std::string query_;
  bool opaque_ = false;
};

}  // namespace hux::net

#include "cloud/aws/sigv4.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <map>
#include <vector>

#include "cloud/aws/time_format.h"
#include "net/url.h"
#include "runtime/failure.h"
#include "text/text.h"

namespace hux::aws {

namespace {

constexpr std::string_view kAlgorithm = "AWS4-HMAC-SHA256";

std::string hex(const unsigned char* p, std::size_t n) {
  return text::HexEncode({reinterpret_cast<const char*>(p), n});
}

std::string hmac(std::string_view key, std::string_view data) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> out{};
  unsigned int len = 0;
  if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
           reinterpret_cast<const unsigned char*>(data.data()), data.size(), out.data(),
           &len) == nullptr) {
    throw runtime::Panic("sigv4: HMAC-SHA256 not available from libcrypto");
  }
  return std::string(reinterpret_cast<const char*>(out.data()), len);
}

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// Header values are signed trimmed, with runs of blanks inside collapsed to one.
std::string canonicalValue(std::string_view v) {
  std::string out;
  bool blank = false;
  for (char c : v) {
    if (c == ' ' || c == '\t') {
      blank = true;
      continue;
    }
    if (blank && !out.empty()) {
      out.push_back(' ');
    }
    blank = false;
    out.push_back(c);
  }
  return out;
}

// Form decoding of one query component ("+" stays "+": the SDKs encode blanks as %20).
std::string percentDecode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const int hi = i + 2 < s.size() ? text::HexDigitValue(s[i + 1]) : -1;
    const int lo = hi >= 0 ? text::HexDigitValue(s[i + 2]) : -1;
    if (s[i] == '%' && lo >= 0) {
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

std::string canonicalQuery(std::string_view raw) {
  std::vector<std::pair<std::string, std::string>> pairs;
  std::size_t start = 0;
  while (start <= raw.size() && !raw.empty()) {
    std::size_t amp = raw.find('&', start);
    std::string_view part =
        raw.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
    if (!part.empty()) {
      std::size_t eq = part.find('=');
      std::string key(part.substr(0, eq));
      std::string value(eq == std::string_view::npos ? "" : part.substr(eq + 1));
      pairs.emplace_back(UriEncode(percentDecode(key)), UriEncode(percentDecode(value)));
    }
    if (amp == std::string_view::npos) {
      break;
    }
    start = amp + 1;
  }
  std::sort(pairs.begin(), pairs.end());
  std::string out;
  for (const auto& [k, v] : pairs) {
    if (!out.empty()) {
      out.push_back('&');
    }
    out += k;
    out.push_back('=');
    out += v;
  }
  return out;
}

bool unsignedHeader(const std::string& lowerName) {
  return lowerName == "user-agent" || lowerName == "expect" || lowerName == "authorization" ||
         lowerName == "content-length" || lowerName == "transfer-encoding" ||
         lowerName == "x-amzn-trace-id" || lowerName == "accept-encoding";
}

}  // namespace

std::string Sha256Hex(std::string_view data) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> out{};
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_sha256(), nullptr) != 1) {
    throw runtime::Panic("sigv4: SHA-256 not available from libcrypto");
  }
  return hex(out.data(), len);
}

std::string UriEncode(std::string_view s, bool keepSlash) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' ||
        (keepSlash && c == '/')) {
      out.push_back(static_cast<char>(c));
    } else {
      text::AppendPercentEscape(out, c);
    }
  }
  return out;
}

std::string AmzDate(runtime::WallTime t) {
  std::string s = FormatIso8601(t);  // 2015-08-30T12:36:00Z -> 20150830T123600Z
  std::erase_if(s, [](char c) { return c == '-' || c == ':'; });
  return s;
}

runtime::Result<SigV4Parts> ComputeSigV4(const net::HttpRequest& req, const Credentials& creds,
                                         std::string_view region, std::string_view service,
                                         std::string_view amzDate) {
  auto url = net::Url::Parse(req.url);
  if (!url) {
    return url.Err();
  }
  // Canonical headers: lower-case names in order, values of repeated names joined by ",".
  std::map<std::string, std::string> headers;
  headers["host"] = url->Host();
  for (const auto& h : req.headers) {
    std::string name = lower(h.name);
    if (unsignedHeader(name) || name == "host") {
      continue;
    }
    auto [it, fresh] = headers.try_emplace(name, canonicalValue(h.value));
    if (!fresh) {
      it->second.append(",").append(canonicalValue(h.value));
    }
  }
  std::string canonicalHeaders;
  std::string signedHeaders;
  for (const auto& [name, value] : headers) {
    canonicalHeaders += name + ":" + value + "\n";
    signedHeaders += (signedHeaders.empty() ? "" : ";") + name;
  }
  std::string path = url->EscapedPath().empty() ? "/" : url->EscapedPath();

  SigV4Parts parts;
  parts.canonicalRequest = req.method + "\n" + UriEncode(path, true) + "\n" +
                           canonicalQuery(url->RawQuery()) + "\n" + canonicalHeaders + "\n" +
                           signedHeaders + "\n" + Sha256Hex(req.body);
  const std::string date(amzDate.substr(0, 8));
  const std::string scope =
      date + "/" + std::string(region) + "/" + std::string(service) + "/aws4_request";
  parts.stringToSign = std::string(kAlgorithm) + "\n" + std::string(amzDate) + "\n" + scope +
                       "\n" + Sha256Hex(parts.canonicalRequest);
  std::string key = hmac("AWS4" + creds.SecretAccessKey, date);
  key = hmac(key, region);
  key = hmac(key, service);
  key = hmac(key, "aws4_request");
  const std::string sig = hmac(key, parts.stringToSign);
  parts.signature = hex(reinterpret_cast<const unsigned char*>(sig.data()), sig.size());
  parts.authorization = std::string(kAlgorithm) + " Credential=" + creds.AccessKeyID + "/" +
                        scope + ", SignedHeaders=" + signedHeaders +
                        ", Signature=" + parts.signature;
  return parts;
}

runtime::Status SignV4(net::HttpRequest& req, const Credentials& creds, std::string_view region,
                       std::string_view service, runtime::WallTime now) {
  auto drop = [&req](std::string_view name) {
    std::erase_if(req.headers, [name](const net::HttpHeader& h) { return lower(h.name) == name; });
  };
  drop("x-amz-date");
  drop("authorization");
  drop("x-amz-security-token");
  const std::string amzDate = AmzDate(now);
  req.headers.push_back({"X-Amz-Date", amzDate});
  if (!creds.SessionToken.empty()) {
    req.headers.push_back({"X-Amz-Security-Token", creds.SessionToken});
  }
  auto parts = ComputeSigV4(req, creds, region, service, amzDate);
  if (!parts) {
    return parts.Err();
  }
  req.headers.push_back({"Authorization", parts->authorization});
  return {};
}

}  // namespace hux::aws

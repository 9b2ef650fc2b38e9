#include "cloud/gcp/jwt.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <memory>

#include "text/json_writer.h"

namespace hux::gcp {

std::string Base64UrlEncode(std::string_view data) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  auto byte = [&](size_t k) { return static_cast<unsigned char>(data[k]); };
  for (; i + 3 <= data.size(); i += 3) {
    unsigned v = (byte(i) << 16) | (byte(i + 1) << 8) | byte(i + 2);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  if (data.size() - i == 1) {
    unsigned v = byte(i) << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
  } else if (data.size() - i == 2) {
    unsigned v = (byte(i) << 16) | (byte(i + 1) << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
  }
  return out;
}

runtime::Result<std::string> SignRs256(std::string_view pem, std::string_view data) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  if (!bio) {
    return runtime::Error("private key: out of memory");
  }
  // Reads "BEGIN PRIVATE KEY" (PKCS#8) and "BEGIN RSA PRIVATE KEY" (PKCS#1) alike. The
  // null password callback keeps an encrypted key from prompting on a terminal.
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      PEM_read_bio_PrivateKey(bio.get(), nullptr, [](char*, int, int, void*) { return 0; },
                              nullptr),
      EVP_PKEY_free);
  // OpenSSL's error queue names the decoder step, never key bytes; clear it all the same
  // so nothing of the key's parse is left for a later reader of the queue.
  ERR_clear_error();
  if (!key) {
    return runtime::Error("private key should be a PEM-encoded PKCS#8 or PKCS#1 key");
  }
  if (EVP_PKEY_base_id(key.get()) != EVP_PKEY_RSA) {
    return runtime::Error("private key is not an RSA key");
  }
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  size_t len = 0;
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &len,
                     reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1) {
    ERR_clear_error();
    return runtime::Error("RS256 signing failed");
  }
  std::string sig(len, '\0');
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len,
                     reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1) {
    ERR_clear_error();
    return runtime::Error("RS256 signing failed");
  }
  sig.resize(len);
  return sig;
}

runtime::Result<std::string> MakeJwtAssertion(const JwtClaims& claims, std::string_view keyId,
                                              std::string_view pem) {
  text::JsonWriter header(false);
  header.BeginObject();
  header.Key("alg").String("RS256");
  header.Key("typ").String("JWT");
  if (!keyId.empty()) {
    header.Key("kid").String(keyId);
  }
  header.EndObject();
  text::JsonWriter body(false);
  body.BeginObject();
  body.Key("iss").String(claims.issuer);
  body.Key("scope").String(claims.scope);
  body.Key("aud").String(claims.audience);
  body.Key("exp").Int(claims.expiresAt);
  body.Key("iat").Int(claims.issuedAt);
  body.EndObject();
  std::string signingInput = Base64UrlEncode(header.Str()) + "." + Base64UrlEncode(body.Str());
  auto sig = SignRs256(pem, signingInput);
  if (!sig) {
    return sig.Err();
  }
  return signingInput + "." + Base64UrlEncode(*sig);
}

}  // namespace hux::gcp

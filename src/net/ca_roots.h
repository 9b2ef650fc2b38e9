#pragma once

// The root certificates compiled into the binary (for override-os-certs). Internal to the
// transport: OpenSSL types do not leak into other headers.

#include <openssl/x509_vfy.h>

#include <string_view>

namespace hux::net {

// The PEM text of the bundle (generated at build time from the build host's CA bundle).
std::string_view EmbeddedRootsPem();

// Adds every certificate of `pem` to `store`; returns how many were added.
int AddPemCertificates(X509_STORE* store, std::string_view pem);

// The bundle as a certificate store, built at most once per process; each call returns a new
// reference (for SSL_CTX_set_cert_store). Raises runtime::Panic("invalid PEM") when not a
// single certificate could be read.
X509_STORE* EmbeddedRootStore();

}  // namespace hux::net

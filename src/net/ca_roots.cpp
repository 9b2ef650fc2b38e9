#include "net/ca_roots.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <mutex>

#include "net/transport.h"
#include "runtime/failure.h"

namespace hux::net {

extern const char kEmbeddedRootsPemData[];
extern const size_t kEmbeddedRootsPemSize;

namespace {

std::mutex gMu;
X509_STORE* gStore = nullptr;  // guarded by gMu; lives for the process
bool gLoaded = false;
int gBuilds = 0;
size_t gCount = 0;

}  // namespace

std::string_view EmbeddedRootsPem() {
  return std::string_view(kEmbeddedRootsPemData, kEmbeddedRootsPemSize);
}

int AddPemCertificates(X509_STORE* store, std::string_view pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (bio == nullptr) {
    return 0;
  }
  int added = 0;
  for (;;) {
    X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    if (cert == nullptr) {
      break;
    }
    if (X509_STORE_add_cert(store, cert) == 1) {
      ++added;
    }
    X509_free(cert);
  }
  ERR_clear_error();  // the end of the text reads as a "no start line" error
  BIO_free(bio);
  return added;
}

X509_STORE* EmbeddedRootStore() {
  std::lock_guard<std::mutex> lock(gMu);
  if (!gLoaded) {
    gLoaded = true;
    ++gBuilds;
    X509_STORE* store = X509_STORE_new();
    int added = AddPemCertificates(store, EmbeddedRootsPem());
    if (added == 0) {
      X509_STORE_free(store);
      throw runtime::Panic("invalid PEM");
    }
    gCount = static_cast<size_t>(added);
    gStore = store;
  }
  if (gStore == nullptr) {
    throw runtime::Panic("invalid PEM");
  }
  X509_STORE_up_ref(gStore);
  return gStore;
}

size_t EmbeddedRootCount() {
  X509_STORE_free(EmbeddedRootStore());
  std::lock_guard<std::mutex> lock(gMu);
  return gCount;
}

int EmbeddedRootPoolBuildsForTest() {
  std::lock_guard<std::mutex> lock(gMu);
  return gBuilds;
}

}  // namespace hux::net

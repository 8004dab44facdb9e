#include "agents/common/netsetup/roots.h"

#include <openssl/err.h>
#include <openssl/pem.h>

#include <mutex>

#include "agents/common/netsetup/roots_data.h"

namespace qx::common {

std::string_view CompiledInRootsPem() { return {internal::kRootsPem, internal::kRootsPemSize}; }

namespace {

std::mutex roots_mu;
bool roots_loaded = false;
std::shared_ptr<const RootPool> roots;

}  // namespace

rt::Result<std::shared_ptr<const RootPool>> loadCaRootCerts() {
  std::lock_guard<std::mutex> lk(roots_mu);
  if (roots_loaded) return roots;
  X509_STORE* store = X509_STORE_new();
  if (store == nullptr) return rt::Error::New("compiled-in root certificates: out of memory");
  std::string_view pem = CompiledInRootsPem();
  BIO* in = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  size_t count = 0;
  while (X509* cert = PEM_read_bio_X509(in, nullptr, nullptr, nullptr)) {
    if (X509_STORE_add_cert(store, cert) == 1) count++;
    X509_free(cert);
  }
  BIO_free(in);
  ERR_clear_error();
  if (count == 0) {
    X509_STORE_free(store);
    return rt::Error::New("compiled-in root certificates: invalid PEM");
  }
  roots = std::make_shared<const RootPool>(store, count);
  roots_loaded = true;
  return roots;
}

}  // namespace qx::common

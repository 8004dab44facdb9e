// The root certificates compiled into the agent, trusted instead of the
// operating system's with override-os-certs. They come from Debian's CA
// bundle at build time.
#pragma once

#include <openssl/x509_vfy.h>

#include <cstddef>
#include <memory>
#include <string_view>

#include "core/runtime/error.h"

namespace qx::common {

// The compiled-in roots as PEM text, every certificate in it parseable.
std::string_view CompiledInRootsPem();

// The compiled-in roots parsed into a certificate store.
class RootPool {
 public:
  RootPool(X509_STORE* store, size_t count) : store_(store), count_(count) {}
  ~RootPool() { X509_STORE_free(store_); }
  RootPool(const RootPool&) = delete;
  RootPool& operator=(const RootPool&) = delete;

  X509_STORE* store() const { return store_; }
  size_t size() const { return count_; }

 private:
  X509_STORE* store_;
  size_t count_;
};

// Parses the compiled-in roots once per process (under a lock) and answers
// the same pool afterwards; "invalid PEM" if no certificate parses.
rt::Result<std::shared_ptr<const RootPool>> loadCaRootCerts();

}  // namespace qx::common

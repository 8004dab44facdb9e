#include "core/ident/ident.h"

#include <openssl/evp.h>

#include <memory>

#include "core/runtime/fault.h"

namespace qx::ident {
namespace {

// Fetched once: an implicit fetch on every call would cost more than the
// digest of a short query text.
const EVP_MD* Md5Algorithm() {
  static const EVP_MD* md = [] {
    EVP_MD* m = EVP_MD_fetch(nullptr, "MD5", nullptr);
    if (m == nullptr) m = EVP_MD_fetch(nullptr, "MD5", "provider=default");
    return m;
  }();
  return md;
}

struct CtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

}  // namespace

Md5Digest Md5(std::span<const uint8_t> data) {
  const EVP_MD* md = Md5Algorithm();
  if (md == nullptr) throw rt::Fault("MD5 is not available from the crypto library");
  thread_local std::unique_ptr<EVP_MD_CTX, CtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx) throw rt::Fault("cannot allocate an MD5 context");
  Md5Digest out{};
  unsigned int len = 0;
  if (EVP_DigestInit_ex2(ctx.get(), md, nullptr) != 1 ||
      EVP_DigestUpdate(ctx.get(), data.data(), data.size()) != 1 ||
      EVP_DigestFinal_ex(ctx.get(), out.data(), &len) != 1 || len != out.size()) {
    throw rt::Fault("MD5 digest failed");
  }
  return out;
}

uint64_t IDFromBytes(std::span<const uint8_t> data) {
  const Md5Digest d = Md5(data);
  uint64_t id = 0;
  for (int i = 0; i < 8; ++i) id = (id << 8) | d[i];
  return id;
}

uint64_t IDFromString(std::string_view text) {
  return IDFromBytes(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

}  // namespace qx::ident

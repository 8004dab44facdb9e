#include "agents/common/netsetup/roots.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/paths.h"

namespace qx::common {
namespace {

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

// A self-signed certificate made on the spot, as a test HTTPS server has.
X509Ptr SelfSigned() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509Ptr cert(X509_new());
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  X509_set_issuer_name(cert.get(), name);
  X509_sign(cert.get(), key, EVP_sha256());
  EVP_PKEY_free(key);
  return cert;
}

// X509_V_OK or the verification error of cert against store.
int Verify(X509_STORE* store, X509* cert) {
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  X509_STORE_CTX_init(ctx, store, cert, nullptr);
  int ok = X509_verify_cert(ctx);
  int err = X509_STORE_CTX_get_error(ctx);
  X509_STORE_CTX_free(ctx);
  return ok == 1 ? X509_V_OK : err;
}

std::vector<X509Ptr> ParsePem(std::string_view pem) {
  std::vector<X509Ptr> out;
  BIO* in = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  while (X509* x = PEM_read_bio_X509(in, nullptr, nullptr, nullptr)) out.emplace_back(x);
  BIO_free(in);
  return out;
}

std::string Pem(X509* cert) {
  BIO* mem = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(mem, cert);
  char* data = nullptr;
  long n = BIO_get_mem_data(mem, &data);
  std::string out(data, static_cast<size_t>(n));
  BIO_free(mem);
  return out;
}

TEST(CompiledInRoots, ParsedOnceIntoOnePool) {
  auto pool = loadCaRootCerts();
  ASSERT_TRUE(pool.ok()) << pool.err().String();
  // Every certificate of the text is in the pool.
  EXPECT_EQ((*pool)->size(), ParsePem(CompiledInRootsPem()).size());
  EXPECT_GT((*pool)->size(), 50u);
  // Concurrent callers all get the one pool.
  std::vector<std::thread> threads;
  std::vector<const RootPool*> got(8);
  for (size_t i = 0; i < got.size(); i++) {
    threads.emplace_back([&, i] { got[i] = loadCaRootCerts()->get(); });
  }
  for (auto& t : threads) t.join();
  for (const RootPool* p : got) EXPECT_EQ(p, pool->get());
}

// Verification is on: a self-signed server certificate is refused by the
// compiled-in roots, while the roots themselves are trusted.
TEST(CompiledInRoots, RefuseASelfSignedCertificate) {
  auto pool = loadCaRootCerts();
  ASSERT_TRUE(pool.ok());
  X509Ptr self = SelfSigned();
  EXPECT_EQ(Verify((*pool)->store(), self.get()), X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT);

  // The same certificate passes where it is trusted, so the refusal above is the pool's doing.
  X509_STORE* own = X509_STORE_new();
  X509_STORE_add_cert(own, self.get());
  EXPECT_EQ(Verify(own, self.get()), X509_V_OK);
  X509_STORE_free(own);

  // The roots that have not expired verify against the pool, except a rare
  // one that shares its subject with a re-issued root and meets the other.
  int current = 0, trusted = 0;
  for (const X509Ptr& root : ParsePem(CompiledInRootsPem())) {
    if (X509_cmp_current_time(X509_get0_notAfter(root.get())) <= 0) continue;
    current++;
    if (Verify((*pool)->store(), root.get()) == X509_V_OK) trusted++;
  }
  EXPECT_GT(current, 0);
  EXPECT_GE(trusted, current * 9 / 10) << trusted << " of " << current;
}

// The build tool keeps the certificates that parse and refuses a bundle
// without any ("invalid PEM").
class PemEmbed : public ::testing::Test {
 protected:
  // ctest runs tests side by side: each process has files of its own.
  std::string base_ = ::testing::TempDir() + "qx_pem_embed_" + std::to_string(::getpid());
  std::string in_ = base_ + "_in.pem";
  std::string out_ = base_ + "_out.cc";
  std::string err_ = base_ + "_err.txt";
  void TearDown() override {
    for (const std::string& f : {in_, out_, err_}) std::remove(f.c_str());
  }

  int Run(const std::string& bundle) {
    std::ofstream(in_, std::ios::binary | std::ios::trunc) << bundle;
    std::remove(out_.c_str());
    std::string cmd = testsupport::BinaryDir() + "/agents/common/netsetup/qx-pem-embed '" + in_ + "' '" + out_ +
                      "' 2>'" + err_ + "'";
    int status = std::system(cmd.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  static std::string Read(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }
};

TEST_F(PemEmbed, NoCertificateIsInvalidPem) {
  for (const std::string bundle : {"", "not a certificate\n",
                                   "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n"}) {
    SCOPED_TRACE(bundle);
    EXPECT_EQ(Run(bundle), 1);
    EXPECT_NE(Read(err_).find("invalid PEM"), std::string::npos) << Read(err_);
  }
}

TEST_F(PemEmbed, KeepsTheCertificatesThatParse) {
  X509Ptr a = SelfSigned(), b = SelfSigned();
  std::string bundle = "# comment\n" + Pem(a.get()) +
                       "-----BEGIN CERTIFICATE-----\nbm90IGEgY2VydA==\n-----END CERTIFICATE-----\n" +
                       "-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n" + Pem(b.get());
  ASSERT_EQ(Run(bundle), 0) << Read(err_);
  std::string src = Read(out_);
  EXPECT_NE(src.find("const size_t kRootsCount = 2;"), std::string::npos);
  // The literal's lines, joined, are the two certificates' PEM.
  std::string pem;
  std::istringstream lines(src);
  for (std::string line; std::getline(lines, line);) {
    size_t q = line.find('"');
    if (q == std::string::npos || line.rfind("\\n\"") == std::string::npos) continue;
    pem += line.substr(q + 1, line.size() - q - 4) + "\n";
  }
  EXPECT_EQ(pem, Pem(a.get()) + Pem(b.get()));
}

}  // namespace
}  // namespace qx::common

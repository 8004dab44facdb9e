// Build tool: turns a PEM bundle of root certificates into a C++ source
// holding the certificates that parse, re-encoded as PEM. Blocks that are not
// certificates, or do not parse, are skipped; a bundle that yields no
// certificate at all fails with "invalid PEM".
//
//   qx-pem-embed <bundle.pem> <out.cc>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

namespace {

// The PEM text of every certificate in the bundle that parses.
std::string GoodCertificates(BIO* in, int& count) {
  std::string out;
  count = 0;
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    if (PEM_read_bio(in, &name, &header, &data, &len) != 1) break;
    // Plain certificates only, without encryption headers.
    if (std::strcmp(name, "CERTIFICATE") == 0 && header[0] == '\0') {
      const unsigned char* p = data;
      X509* cert = d2i_X509(nullptr, &p, len);
      if (cert != nullptr && p == data + len) {
        BIO* mem = BIO_new(BIO_s_mem());
        if (PEM_write_bio_X509(mem, cert) == 1) {
          char* text = nullptr;
          long n = BIO_get_mem_data(mem, &text);
          out.append(text, static_cast<size_t>(n));
          count++;
        }
        BIO_free(mem);
      }
      X509_free(cert);
    }
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
  ERR_clear_error();
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <bundle.pem> <out.cc>\n", argv[0]);
    return 2;
  }
  BIO* in = BIO_new_file(argv[1], "r");
  if (in == nullptr) {
    std::fprintf(stderr, "qx-pem-embed: cannot read %s\n", argv[1]);
    return 1;
  }
  int count = 0;
  std::string pem = GoodCertificates(in, count);
  BIO_free(in);
  if (count == 0) {
    std::fprintf(stderr, "qx-pem-embed: invalid PEM: no certificate in %s\n", argv[1]);
    return 1;
  }

  std::ostringstream src;
  src << "// Generated at build time by qx-pem-embed from " << argv[1] << "; do not edit.\n"
      << "#include \"agents/common/netsetup/roots_data.h\"\n\n"
      << "namespace qx::common::internal {\n\n"
      << "const size_t kRootsCount = " << count << ";\n\n"
      << "const char kRootsPem[] =\n";
  // One string literal per line: PEM is base64 and fixed header lines, so no
  // character needs escaping beyond the line break.
  size_t pos = 0;
  while (pos < pem.size()) {
    size_t nl = pem.find('\n', pos);
    if (nl == std::string::npos) nl = pem.size();
    src << "    \"" << pem.substr(pos, nl - pos) << "\\n\"\n";
    pos = nl + 1;
  }
  src << "    ;\n\nconst size_t kRootsPemSize = sizeof(kRootsPem) - 1;\n\n}  // namespace qx::common::internal\n";

  // Rewrite only on change, so an unchanged bundle rebuilds nothing.
  std::string text = src.str();
  {
    std::ifstream old(argv[2], std::ios::binary);
    std::ostringstream buf;
    buf << old.rdbuf();
    if (old && buf.str() == text) return 0;
  }
  std::ofstream out(argv[2], std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  if (!out) {
    std::fprintf(stderr, "qx-pem-embed: cannot write %s\n", argv[2]);
    return 1;
  }
  return 0;
}

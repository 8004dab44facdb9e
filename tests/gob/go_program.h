// Builds and runs tests/gob/gobcheck.go, the Go program that checks the
// companion link's gob streams with Go's own encoding/gob. Its build cache
// lives in a temporary directory removed afterwards; no network is used.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/paths.h"
#include "tests/support/temp_dir.h"

namespace qx::testsupport {

class GobCheck {
 public:
  static bool Available() { return std::system("command -v go >/dev/null 2>&1") == 0; }
  const std::string& dir() const { return tmp_.path(); }

  // Builds the program once; false with the compiler's words in *out.
  bool Build(std::string* out) {
    const std::string src = SourceDir() + "/tests/gob/gobcheck.go";
    return sh("go build -o '" + tmp_.path() + "/gobcheck' '" + src + "'", out);
  }
  // Runs the built program with the arguments; false with its error output.
  bool Run(const std::vector<std::string>& args, std::string* out) {
    std::string cmd = "'" + tmp_.path() + "/gobcheck'";
    for (const auto& a : args) cmd += " '" + a + "'";
    return sh(cmd, out);
  }
  // Writes bytes to a file in the temporary directory and answers its path.
  std::string WriteFile(const std::string& name, const std::vector<uint8_t>& data) {
    const std::string p = tmp_.path() + "/" + name;
    std::ofstream f(p, std::ios::binary);
    f.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
    return p;
  }
  std::vector<uint8_t> ReadFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  }

 private:
  bool sh(const std::string& what, std::string* out) {
    const std::string& d = tmp_.path();
    const std::string cmd = "cd '" + d + "' && env HOME='" + d + "' GOCACHE='" + d + "/cache' GOPATH='" + d +
                            "/gopath' GOFLAGS= GO111MODULE=auto GOPROXY=off GOTOOLCHAIN=local " + what + " > '" + d +
                            "/out' 2> '" + d + "/err'";
    const int rc = std::system(cmd.c_str());
    const auto text = ReadFile(d + (rc == 0 ? "/out" : "/err"));
    out->assign(text.begin(), text.end());
    return rc == 0;
  }
  TempDir tmp_{"qx-gob"};
};

}  // namespace qx::testsupport

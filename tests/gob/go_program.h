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

namespace qx::testsupport {

class GobCheck {
 public:
  GobCheck() {
    char tmpl[] = "/tmp/qx-gob-XXXXXX";
    if (::mkdtemp(tmpl) != nullptr) dir_ = tmpl;
  }
  ~GobCheck() {
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }
  static bool Available() { return std::system("command -v go >/dev/null 2>&1") == 0; }
  const std::string& dir() const { return dir_; }

  // Builds the program once; false with the compiler's words in *out.
  bool Build(std::string* out) {
    const std::string src = SourceDir() + "/tests/gob/gobcheck.go";
    return sh("go build -o '" + dir_ + "/gobcheck' '" + src + "'", out);
  }
  // Runs the built program with the arguments; false with its error output.
  bool Run(const std::vector<std::string>& args, std::string* out) {
    std::string cmd = "'" + dir_ + "/gobcheck'";
    for (const auto& a : args) cmd += " '" + a + "'";
    return sh(cmd, out);
  }
  // Writes bytes to a file in the temporary directory and answers its path.
  std::string WriteFile(const std::string& name, const std::vector<uint8_t>& data) {
    const std::string p = dir_ + "/" + name;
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
    const std::string cmd = "cd '" + dir_ + "' && env HOME='" + dir_ + "' GOCACHE='" + dir_ + "/cache' GOPATH='" + dir_ +
                            "/gopath' GOFLAGS= GO111MODULE=auto GOPROXY=off GOTOOLCHAIN=local " + what + " > '" + dir_ +
                            "/out' 2> '" + dir_ + "/err'";
    const int rc = std::system(cmd.c_str());
    const auto text = ReadFile(dir_ + (rc == 0 ? "/out" : "/err"));
    out->assign(text.begin(), text.end());
    return rc == 0;
  }
  std::string dir_;
};

}  // namespace qx::testsupport

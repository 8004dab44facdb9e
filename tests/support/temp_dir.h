// A fresh directory under /tmp for one test, removed with what it holds
// when the object goes. Its path is short, so that unix socket paths made
// in it fit (at most 107 bytes).
#pragma once

#include <string>

namespace qx::testsupport {

class TempDir {
 public:
  // /tmp/<prefix>-XXXXXX; throws std::runtime_error when it cannot be made.
  explicit TempDir(const std::string& prefix = "qx");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path() + "/" + name
  std::string Path(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

}  // namespace qx::testsupport

// Three-part version numbers ("4.4.0") that compare numerically part by part.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/runtime/error.h"

namespace qx::version {

// Always in the canonical form "%d.%d.%d", each part 0 to 9999, once made by
// New, NewGeneric or Set.
class Version {
 public:
  Version() = default;
  // Strict: exactly three "."-separated decimal parts of 0 to 9999. Returns
  // the error and leaves the value unchanged on failure.
  rt::Error Set(std::string_view text);
  const std::string& String() const { return text_; }
  // Each part zero-padded to `width` (below 1 means 4), joined by ".".
  std::string Padded(int width = 4) const;

 private:
  std::string text_;
};

// The strict form of Set as a constructor.
rt::Result<Version> New(std::string_view text);

// A kernel-style release ("4.4.0-21-generic", "3.10.0-957.el7.x86_64", "4.4"):
// two or three parts, the last cut at its first non-digit, a missing third
// part taken as 0.
rt::Result<Version> NewGeneric(std::string_view text);

// 1 when a sorts after b, -1 before, 0 equal (by the width-4 padded forms).
int Compare(const Version& a, const Version& b);

}  // namespace qx::version

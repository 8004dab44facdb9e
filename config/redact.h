// Masking of secrets (tokens, proxy credentials) in everything the agent prints.
#pragma once

#include <string>

namespace qx::config {

inline constexpr const char* kMask = "********";

// A URI with its user:password part replaced by the mask:
// "http://u:p@proxy:3128" -> "http://********@proxy:3128". Text without
// credentials is returned unchanged.
std::string RedactUserinfo(const std::string& uri);

// `message` with every copy of `uri`, and of its "user:password@" part, masked.
std::string RedactUriIn(const std::string& message, const std::string& uri);

}  // namespace qx::config

// Masking of secrets (tokens, proxy credentials) in everything the agent prints.
#pragma once

#include <string>

namespace qx::config {

inline constexpr const char* kMask = "********";

// A URI with its user:password part replaced by the mask:
// "http://u:p@proxy:3128" -> "http://********@proxy:3128". The userinfo runs
// to the last "@" of the text, so a password holding "/", "?" or "#" is
// masked whole ("http://u:pa/ss@proxy" -> "http://********@proxy"); an
// authority without "@" that is not a plain host and port is masked whole
// ("http://user:pw" -> "http://********"). Other text is returned unchanged.
std::string RedactUserinfo(const std::string& uri);

// `message` with every copy of `uri`, of its secret part, and every quoted
// text that is a prefix of `uri` or a piece of its secret part, masked; a
// quoted single character stays visible unless it occurs only in the user
// information ("invalid character \" \" in host name" for "http://proxy host").
std::string RedactUriIn(const std::string& message, const std::string& uri);

}  // namespace qx::config

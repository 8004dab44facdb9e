// Masking of credentials in query texts before they leave the process (query
// samples, the CSV query log, debug lines). The statements that carry a
// password in CQL are CREATE ROLE, ALTER ROLE, CREATE USER and ALTER USER:
//
//   CREATE ROLE r WITH PASSWORD = 'secret' AND LOGIN = true
//   ALTER USER u WITH PASSWORD 'secret'
//   CREATE ROLE r WITH HASHED PASSWORD = '$2a$10$...'
//
// In those, the string literal that follows the word PASSWORD (with or
// without "=", in any case, with blanks and comments between the tokens,
// quoted as '...' with '' escapes or as $$...$$) is replaced by '*****'
// (or $$*****$$, keeping the kind of quotes). Every other text is returned
// unchanged.
#pragma once

#include <string>
#include <string_view>

namespace qx::credmask {

// What a masked password literal becomes, quotes included.
inline constexpr std::string_view kMask = "'*****'";
inline constexpr std::string_view kDollarMask = "$$*****$$";

// The text with the password literals of CREATE/ALTER ROLE/USER statements
// replaced by kMask (kDollarMask for a $$ literal). A literal that runs to
// the end of the text (a cut text) is replaced as well. One pass over the
// text; raises no exception of its own. Masking a masked text changes
// nothing.
std::string MaskCredentials(std::string_view text);

}  // namespace qx::credmask

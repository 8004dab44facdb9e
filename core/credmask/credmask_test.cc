/*
 * Tests MaskCredentials against a table of role and user statements. The literal after PASSWORD
 * (with or without "=", quoted with ' or $$) must become '*****', and every other text must come
 * back unchanged, including password columns and statements hidden in comments or literals. Each
 * case is masked a second time to show that masking a masked text changes nothing. Two more tests
 * cut one statement at every length, and feed in very long texts.
 */
#include "core/credmask/credmask.h"

#include <gtest/gtest.h>

#include <string>

namespace qx::credmask {
namespace {

// A literal with its NUL bytes.
template <size_t N>
std::string Bytes(const char (&s)[N]) {
  // N counts the literal's terminating NUL, so N - 1 keeps every byte before it, embedded "\x00"
  // included, which a plain const char* constructor would stop at; "a\0b" has N = 4 and gives 3
  // bytes.
  return std::string(s, N - 1);
}

struct Case {
  const char* name;
  std::string in;
  std::string want;
};

TEST(MaskCredentials, Table) {
  // A literal cut off by the end of the text is still masked, and the mask is closed with the
  // quote it opened with ("$$abc" gives "$$*****$$").
  const Case cases[] = {
      {"create role with =", "CREATE ROLE alice WITH PASSWORD = 'secret' AND LOGIN = true",
       "CREATE ROLE alice WITH PASSWORD = '*****' AND LOGIN = true"},
      {"alter role, lower case, no blanks", "alter role alice with password='s3'",
       "alter role alice with password='*****'"},
      {"create user without =", "CREATE USER bob WITH PASSWORD 'pw' SUPERUSER",
       "CREATE USER bob WITH PASSWORD '*****' SUPERUSER"},
      {"alter user, mixed case", "AlTeR uSeR bob WiTh PaSsWoRd 'pw'", "AlTeR uSeR bob WiTh PaSsWoRd '*****'"},
      {"hashed password", "CREATE ROLE r WITH HASHED PASSWORD = '$2a$10$abc' AND LOGIN = true",
       "CREATE ROLE r WITH HASHED PASSWORD = '*****' AND LOGIN = true"},
      {"if not exists", "CREATE ROLE IF NOT EXISTS r WITH LOGIN = true AND PASSWORD = 'x'",
       "CREATE ROLE IF NOT EXISTS r WITH LOGIN = true AND PASSWORD = '*****'"},
      {"doubled quotes inside", "ALTER ROLE r WITH PASSWORD = 'it''s; -- not a comment' AND LOGIN = true",
       "ALTER ROLE r WITH PASSWORD = '*****' AND LOGIN = true"},
      {"dollar quoted", "CREATE ROLE r WITH PASSWORD = $$pa'ss$$", "CREATE ROLE r WITH PASSWORD = $$*****$$"},
      {"dollar quoted, then a quote", "ALTER ROLE r WITH PASSWORD = $$p$$'x' PASSWORD = 'y'",
       "ALTER ROLE r WITH PASSWORD = $$*****$$'x' PASSWORD = '*****'"},
      {"comments and line breaks between tokens",
       "/* admin */ CREATE -- x\n ROLE r // y\n WITH\tPASSWORD /* z */ =\n 'pw'",
       "/* admin */ CREATE -- x\n ROLE r // y\n WITH\tPASSWORD /* z */ =\n '*****'"},
      {"quoted role name is kept", "CREATE ROLE 'password' WITH PASSWORD = 'pw'",
       "CREATE ROLE 'password' WITH PASSWORD = '*****'"},
      {"role named password", "CREATE ROLE password WITH PASSWORD = 'pw'",
       "CREATE ROLE password WITH PASSWORD = '*****'"},
      {"quoted name holding a quote", "CREATE ROLE \"we'ird\" WITH PASSWORD = 'pw'",
       "CREATE ROLE \"we'ird\" WITH PASSWORD = '*****'"},
      {"cut inside the literal", "CREATE ROLE r WITH PASSWORD = 'abcdef", "CREATE ROLE r WITH PASSWORD = '*****'"},
      {"cut inside a dollar literal", "ALTER USER u WITH PASSWORD $$abc", "ALTER USER u WITH PASSWORD $$*****$$"},
      {"second statement", "SELECT 1; ALTER ROLE r WITH PASSWORD='pw'", "SELECT 1; ALTER ROLE r WITH PASSWORD='*****'"},
      {"two literals in one statement", "ALTER ROLE r WITH PASSWORD = 'a' AND PASSWORD = 'b'",
       "ALTER ROLE r WITH PASSWORD = '*****' AND PASSWORD = '*****'"},
      // Everything else stays as it is.
      {"select with a password column", "SELECT * FROM users WHERE password = 'pw'",
       "SELECT * FROM users WHERE password = 'pw'"},
      {"insert", "INSERT INTO creds (user, password) VALUES ('u', 'pw')",
       "INSERT INTO creds (user, password) VALUES ('u', 'pw')"},
      {"create table", "CREATE TABLE t (password text PRIMARY KEY)", "CREATE TABLE t (password text PRIMARY KEY)"},
      {"role statement in a comment", "SELECT 1 /* CREATE ROLE r WITH PASSWORD = 'pw' */",
       "SELECT 1 /* CREATE ROLE r WITH PASSWORD = 'pw' */"},
      {"role statement in a literal", "INSERT INTO t (q) VALUES ('x; CREATE ROLE r WITH PASSWORD = ''pw''')",
       "INSERT INTO t (q) VALUES ('x; CREATE ROLE r WITH PASSWORD = ''pw''')"},
      {"password not followed by a literal", "CREATE ROLE r WITH PASSWORD = ?", "CREATE ROLE r WITH PASSWORD = ?"},
      {"literal after another word", "CREATE ROLE r WITH PASSWORD LOGIN 'x'", "CREATE ROLE r WITH PASSWORD LOGIN 'x'"},
      {"grant", "GRANT ALL ON KEYSPACE k TO 'password'", "GRANT ALL ON KEYSPACE k TO 'password'"},
      {"empty", "", ""},
      {"only a comment", "-- CREATE ROLE", "-- CREATE ROLE"},
      {"bytes that are not UTF-8", Bytes("CREATE ROLE \xff WITH PASSWORD = '\xfe\x00x'"),
       Bytes("CREATE ROLE \xff WITH PASSWORD = '*****'")},
  };
  // Each case names itself in the failure message, since the table gives no other way to tell rows
  // apart.
  for (const auto& c : cases) {
    EXPECT_EQ(MaskCredentials(c.in), c.want) << c.name;
    // The expected output must be a fixed point: masking it again leaves it as it is.
    EXPECT_EQ(MaskCredentials(c.want), c.want) << c.name << ": masking again changes nothing";
  }
}

// Every prefix of a role statement (a text cut anywhere) leaks no byte of
// the password.
TEST(MaskCredentials, NoPrefixLeaksThePassword) {
  // Neither "Zq" nor "9Z" occurs anywhere in the statement outside the password, so any match in
  // the output can only come from the password's bytes.
  const std::string full = "ALTER ROLE r WITH PASSWORD = 'Zq9Zq9' AND LOGIN = true";
  // n runs up to and including size, so both the empty text and the whole statement are checked.
  for (size_t n = 0; n <= full.size(); ++n) {
    const std::string out = MaskCredentials(full.substr(0, n));
    EXPECT_EQ(out.find("Zq"), std::string::npos) << n << ": " << out;
    EXPECT_EQ(out.find("9Z"), std::string::npos) << n << ": " << out;
  }
}

// Long hostile texts (unterminated comments and literals, many statements)
// finish in one pass and keep their length apart from the masks.
TEST(MaskCredentials, LongTexts) {
  std::string many;
  // 20000 statements in one text, each of which must be masked on its own.
  for (int i = 0; i < 20000; ++i) many += "CREATE USER u WITH PASSWORD 'p';";
  std::string want;
  for (int i = 0; i < 20000; ++i) want += "CREATE USER u WITH PASSWORD '*****';";
  EXPECT_EQ(MaskCredentials(many), want);

  // The quotes lie inside an unterminated block comment, so none of them may be taken as the start
  // of a literal and the text must come back as it is.
  const std::string open = "SELECT /*" + std::string(1 << 20, '\'');
  EXPECT_EQ(MaskCredentials(open), open);
  // After the opening quote the 2^20 quotes pair up as 2^19 doubled quotes, so the literal never
  // closes and everything up to the end is replaced by one closed mask.
  const std::string quotes = "CREATE ROLE r WITH PASSWORD = '" + std::string(1 << 20, '\'');
  EXPECT_EQ(MaskCredentials(quotes), "CREATE ROLE r WITH PASSWORD = '*****'");
}

}  // namespace
}  // namespace qx::credmask

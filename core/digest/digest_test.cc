/*
 * Tests for the query digest pass. Each case runs a query through DigestOf or DigestWith under a
 * maximum length and checks the exact digest, and where it matters also the verb, tags, captured
 * comments and the truncated flag. The cases cover comments, literals, numbers, words,
 * punctuation, IN and VALUES lists, repeated groups, subqueries, stopwords, collapsible prefixes
 * and length limits. Other cases bound nesting depth, group-search work and reads past the
 * look-ahead bound. Tests that call the process-wide setters share global state, so they save and
 * restore maxDigestLen and clear the lists they set.
 */
#include "core/digest/digest.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/digest/testing/digest_test_util.h"
#include "core/ident/ident.h"

namespace qx::digest {
namespace {

using testing::DigestOf;
using testing::WithMax;

// One table row: the query, its exact expected digest, and the maximum digest length, which is
// 2048 unless the row gives a third value.
struct Case {
  std::string query;
  std::string want;
  std::int64_t max = 2048;
};

// options is taken by value, so overwriting maxDigestLen per case never reaches the caller, while
// stopwords and prefixes the caller set apply to every case.
void ExpectDigests(const std::vector<Case>& cases, Options options = {}) {
  for (const Case& c : cases) {
    options.maxDigestLen = c.max;
    // The failure message names both the query and the max, because many rows share the same query
    // under different limits.
    EXPECT_EQ(DigestOf(c.query, options).digest, c.want) << "query [" << c.query << "] max " << c.max;
  }
}

TEST(DigestTest, WhitespaceCommentsAndLiterals) {
  ExpectDigests({
      {"a/* c */b", "ab"},
      {"a/* c */ b", "a b"},
      {"a /* c */b", "a b"},
      {"a */ b", "a */ b"},
      {"a--c", "a--c"},
      {"a // c\nb", "a b"},
      {"a// c\nb", "ab"},
      {"a//c\nb", "ab"},
      {"a -- c\n  b", "a b"},
      {"-- leading comment", ""},
      {"select a-- b from t", "select a"},
      {"a // no line feed", "a"},
      {"b'0101'", "?"},
      {"X'AB'", "?"},
      {"n'abc'", "n?"},
      {"'a' 'b'", "?"},
      {"'a',\n'b'", "?, ?"},
      {"use \"MyKeyspace\"", "use \"mykeyspace\""},
      {"  \t\n select 1 ; ; ", "select ?"},
      {"select ?;", "select ?"},
      {"a ; b", "a ; b"},
      {"  ;; ", ""},
      {"", ""},
      {"x = \xc3\xa9" "1", "x=\xc3\xa9?"},
      {"/*! a . b */", "/*! a . b */"},
      {"/*!50000 select */ 1", "/*!? select */ ?"},
  });
}

// b'...' and x'...' in either case are one literal; any other letter before a
// quote is a word, followed by a string literal.
TEST(DigestTest, BitAndHexStringLiterals) {
  // Worked limit case: "select b" is 8 bytes, so at max 8 the quote sits at the limit and "b"
  // stays a word. At max 9 the quote is below the limit and b'1' becomes "?".
  ExpectDigests({
      {"x'ab'", "?"},
      {"B'01'", "?"},
      {"b''", "?"},
      {"x'ab", "?"},
      {"x'ab' 'cd' y", "? y"},
      {"where k = X'FF' and b = b'1'", "where k=? and b=?"},
      {"ab'c'", "ab?"},
      {"xb'01'", "xb?"},
      {"c'1'", "c?"},
      // The quote must be below the limit: at the limit "b" is a word.
      {"select b'1'", "select b", 8},
      {"select x'1'", "select ?", 9},
      // Inside lists the letter is a word of its own.
      {"x in (x'ab', b'01')", "x in (xb?)"},
      {"x values (x'ab', b'01')", "x values (?)"},
  });
}

// A sign joins the number after whitespace that follows a word ("x -1" gives "x ?"). It does not
// join after "?", after a word byte or after a digit run ("? -1", "a-1", "1-1").
TEST(DigestTest, Numbers) {
  ExpectDigests({
      {"a-1", "a-?"},
      {"x -1", "x ?"},
      {"x = -1", "x=?"},
      {"? -1", "? -?"},
      {"1-1", "?-?"},
      {"-1", "?"},
      {"a - 1", "a - ?"},
      {"0x1F", "?"},
      {"0b101", "?"},
      {"-0x1f", "?"},
      {"1.5e-3", "?"},
      {"x .5", "x ?"},
      {"x_+1", "x_+?"},
  });
}

// Digit runs inside words become "?". A word made of hex letters and digits becomes a single "?"
// ("cafe1", "e89b12d3"), but hex letters alone stay ("deadbeef"). Where a tail turns into "?" is
// pinned by these exact strings ("table1" against "table2020_01"). A full UUID collapses to one
// "?" unless it starts with a digit.
TEST(DigestTest, Words) {
  ExpectDigests({
      {"t2020_01", "t?_?"},
      {"table2020_01", "tabl?_?"},
      {"keyspace1", "keysp?"},
      {"table1", "table?"},
      {"user1", "user?"},
      {"a1", "a?"},
      {"cafe1", "?"},
      {"abc123def", "?"},
      {"e89b12d3", "?"},
      {"deadbeef", "deadbeef"},
      {"xyz_abc123", "xyz_?"},
      {"col_1a2b", "col_?"},
      {"t.5col", "t.?ol"},
      {"0X10", "?x?"},
      {"T1", "t?"},
      {"C2", "c?"},
      {"SELECT peer, data_center FROM system.peers", "select peer, data_center from system.peers"},
      // UUIDs: a first group that the number rule takes digests group by group.
      {"abcdef01-1234-1234-1234-123456789012x", "?x"},
      {"12345678-1234-1234-1234-123456789012", "?-?-?-?-?"},
      {"abcdef01-1234-1234-1234-123456789012", "?"},
      {"where id = 6ba7b810-9dad-11d1-80b4-00c04fd430c8", "where id=?"},
      // true, false and null at the end of the output.
      {"x = TRUE", "x=?"},
      {"a=null", "a=?"},
      {"is null", "is ?"},
      {"isnull", "is?"},
      {"nottrue", "not?"},
      {"afalse", "a?"},
      {"false", "?"},
      {"true", "true"},
      {"null", "null"},
      {"(true)", "(true)"},
      {"a . b", "a.b"},
      {"a .b", "a.b"},
      {"a. b", "a.b"},
  });
}

// Spaces around "=", "<>", ">=", "!=" and ":=" vanish. Spaces around a lone "!", ":" or "," are
// kept, and spaces just inside parentheses are dropped.
TEST(DigestTest, Punctuation) {
  ExpectDigests({
      {"f( a , b )", "f(a , b)"},
      {"a = b", "a=b"},
      {"a <> b", "a<>b"},
      {"a >= b", "a>=b"},
      {"a != b", "a!=b"},
      {"a := b", "a:=b"},
      {"a ! b", "a ! b"},
      {"a : b", "a : b"},
      {"a , b", "a , b"},
      {"a#b", "a#b"},
      {"[1, 2]", "[?, ?]"},
      {"$1", "$?"},
      // A lone byte at either end of the input.
      {")", ")"},
      {"=", "="},
      {"(", "("},
      {" )", ")"},
      {"!", "!"},
      {"a !", "a !"},
      {"x:", "x:"},
  });
}

// Whole statements: IN lists and multi-row VALUES collapse to "(?)", while map literals keep their
// shape as "{?: ?}".
TEST(DigestTest, Statements) {
  ExpectDigests({
      {"SELECT * FROM ks.t WHERE id = 'abc' AND x IN (1,2,3)",
       "select * from ks.t where id=? and x in (?)"},
      {"UPDATE t USING TIMESTAMP 1234567890 SET m = m + {'k': 'v'} WHERE id = 1",
       "update t using timestamp ? set m=m + {?: ?} where id=?"},
      {"insert into t (a, b) values (1, 'two'), (3, 'four') if not exists",
       "insert into t (a, b) values (?) if not exists"},
      {"SELECT * FROM (SELECT a FROM t WHERE x IN (1,2)) s",
       "select * from (select a from t where x in (?)) s"},
      {"x ( select a )b", "x (select a)b"},
      // Query texts of the shared captures.
      {"SELECT peer, rpc_address, schema_version FROM system.peers",
       "select peer, rpc_address, schema_version from system.peers"},
      {"SELECT schema_version FROM system.local WHERE key='local'",
       "select schema_version from system.local where key=?"},
      {"SELECT * FROM system.schema_keyspaces WHERE keyspace_name = 'test_keyspace'",
       "select * from system.schema_keyspaces where keyspace_name=?"},
      {"USE \"test\"", "use \"test\""},
      {"INSERT INTO test.test (key, value) VALUES (?, ?)",
       "insert into test.test (key, value) values (?)"},
  });
}

// A word that starts with a listed prefix, in any case, keeps the prefix spelled as in the option
// ("tmp_abc" gives "TMP_?"). The rest of the word becomes "?". A prefix with nothing after it is
// only lower-cased, and "x_temp_1" is not matched because it does not start with a prefix.
TEST(DigestTest, CollapsiblePrefixes) {
  Options o;
  o.collapsibleIdPrefix = {"temp_", "TMP_"};
  ExpectDigests(
      {
          {"temp_12345", "temp_?"},
          {"tmp_abc", "TMP_?"},
          {"Temp_", "temp_"},
          {"x_temp_1", "x_temp_?"},
          {"select * from TEMP_abc where a = 1", "select * from temp_? where a=?"},
      },
      o);
}

// The digest ends right after the first stopword and open subqueries are left unclosed. Inside an
// IN list the ")" is still written. A stopword at the very start does not end the digest ("limit 5
// where x").
TEST(DigestTest, Stopwords) {
  Options o;
  o.stopwords = {"limit", "where"};
  ExpectDigests(
      {
          {"select * from t where a = 1 limit 10", "select * from t where"},
          {"limit 5 where x", "limit ? where"},
          {"select a from (select b from t where c = 1) x", "select a from (select b from t where"},
          {"select a from t", "select a from t"},
          {"x in (select b from t where c) y", "x in (select b from t where)"},
      },
      o);
}

// A token that crosses the limit is dropped whole, along with the space before it. Literals and
// numbers are read past the limit and still written as "?". Open lists keep their "(" unclosed,
// except the unlimited VALUES row that ends in "," shown here.
TEST(DigestTest, LimitCutsWithoutSplittingTokens) {
  ExpectDigests({
      {"abcdefghijk", "a", 10},
      {"select a bcdefghij", "select a", 12},
      {"select a.bcdefghij", "select a", 12},
      {"select (bcdefghij", "select", 12},
      {"select    abcde", "select abcde", 12},
      {"abcdefgh /* x=y */", "abcdefgh /", 10},
      {"abcdefg/*x*/", "abcdefg", 10},
      {"abcdefgh/*x*/", "abcdefgh", 10},
      {"abcdefgh-- x\ny", "abcdefgh", 10},
      {"select 'abcdefghijklmnop' x", "select ?", 10},
      {"select 1234567890123 x", "select ?", 10},
      {"sel (select aaa bbb ccc ddd eee) y", "sel (select aaa bbb", 20},
      {"abcd (select a) z", "abcd (select a", 14},
      {"x in (1,2)", "x in (?", 9},
      {"x in (select 1)", "x in (select", 12},
      {"x in (select 1)", "x in (", 13},
      {"x in (select a b c d e f g h i j) y", "x in (", 20},
      {"insert into t (a) values (1", "insert into t (a) values (?", 2048},
      {"insert into t (a) values (1,", "insert into t (a) values (?)", 2048},
      {"insert into t (a) values (1, 2) x", "insert into t (a) values (?", 27},
      {"x values (1) y", "x values (", 10},
  });
  // The "/*" that starts three bytes before the limit is read in full.
  auto got = DigestOf("abcdefg/*x*/", WithMax(10), kCassa | kCaptureComments);
  EXPECT_EQ(got.comments, "/* x */");
  got = DigestOf("abcdefgh/*x*/", WithMax(10), kCassa | kCaptureComments);
  EXPECT_EQ(got.comments, std::nullopt);
}

// IN lists that hold only literals, placeholders and NULL collapse to "(?)". Names, "true" and
// nested parentheses give the exact mixed forms pinned here. ":a" binds are kept and subqueries
// are digested normally. "in" must be its own word ("xin", "x_in"), but "5in" still counts.
TEST(DigestTest, InLists) {
  ExpectDigests({
      {"x in (1,2)", "x in (?)"},
      {"x IN(1,2)", "x in(?)"},
      {"x 5in (1,2)", "x ?in (?)"},
      {"xin (1,2)", "xin (?,?)"},
      {"x_in(1,2)", "x_in(?,?)"},
      {"in(1,2)", "in(?,?)"},
      {"x in (1, 'a', ?, -2, 1.5e3, NULL)", "x in (?)"},
      {"x in (\"a\", \"b\")", "x in (?)"},
      {"x in ()", "x in ()"},
      {"x in ( )", "x in ()"},
      {"x in (,)", "x in (?)"},
      {"x in (a, b)", "x in (ab?)"},
      {"x in (A b)", "x in (Ab)"},
      {"x in (1, true)", "x in (true?)"},
      {"x in (1, x.y)", "x in (x?.y)"},
      {"x in (1 - 2)", "x in (?- ?)"},
      {"x in (1, (2))", "x in (?(?))"},
      {"x in ($1)", "x in ($?)"},
      {"x in (:a, :b)", "x in (:a, :b)"},
      {"x in (1 /* k=v */)", "x in (?)"},
      {"x in (SELECT a FROM t) y", "x in (select a from t) y"},
      {"x in (1, select 2)", "x in (select?)"},
      {"x in (/* k=v */ select 1)", "x in (select ?)"},
      {"x in (1", "x in (?"},
  });
}

// "values", "value" and "field" are recognised even as the end of a longer word ("xvalues",
// "xfield"). "field" at the very start is not ("field(1,2)"). Rows joined by commas collapse to
// one "(?)", and a lone "!", "/" or ";" after the list is dropped.
TEST(DigestTest, ValuesAndFieldLists) {
  ExpectDigests({
      {"x values ((1),2) z", "x values (?) z"},
      {"x values ( ) y", "x values () y"},
      {"x values (/* a=b */) y", "x values () y"},
      {"x values (1,2), (3,4), x", "x values (?), x"},
      {"x values (1) ! 2", "x values (?) ?"},
      {"x values (1) != 2", "x values (?)!=?"},
      {"x values (1) ; y", "x values (?) y"},
      {"x values (1)y", "x values (?)y"},
      {"x values (1,2)) z", "x values (?)) z"},
      {"x value(1,2) z", "x value(?) z"},
      {"x VALUES('a'), ('b')", "x values(?)"},
      {"xvalues (1)", "xvalues (?)"},
      {"xfield (1,2)", "xfield (?)"},
      {"field(1,2)", "field(?,?)"},
      {"x values (1) / 2", "x values (?) ?"},
      {"f(x values (1)) z", "f(x values (?)) z"},
  });
}

// Consecutive groups that digest the same collapse to the first; "(a)(b)" differ and both stay. A
// group at the very start does not collapse ("f(1) f(2)"), and "in (1),(2)" keeps both.
TEST(DigestTest, RepeatedGroups) {
  ExpectDigests({
      {"a(1)(2)(3)", "a(?)"},
      {"x (1) (2) (3)", "x (?)"},
      {"x f(1)f(2)", "x f(?)"},
      {"x f(1) f(2)", "x f(?)"},
      {"x (a)(a)", "x (a)"},
      {"x (a)(b)", "x (a)(b)"},
      {"x (1)(2),(3)(4)", "x (?),(?)"},
      {"x ((1))((2))", "x ((?))"},
      {"x f(g(1)) f(g(2))", "x f(g(?))"},
      {"x in (1) in (2)", "x in (?)"},
      {"x values (1) values (2) y", "x values (?) y"},
      // The group ends at the ")" of a VALUES list, before the space after it.
      {"x values (1) values (2)y", "x values (?)y"},
      {"x values (1),  values (2),y", "x values (?),y"},
      {"x (select 1) (select 2)", "x (select ?)"},
      {"f(1) f(2)", "f(?) f(?)"},
      {"x in (1),(2)", "x in (?),(?)"},
  });
}

TEST(DigestTest, VerbTagsAndTruncation) {
  auto got = DigestOf("/* app=web */ SELECT * FROM t WHERE a = 1", WithMax(2048));
  EXPECT_EQ(got.digest, "select * from t where a=?");
  EXPECT_EQ(got.verb, "select");
  EXPECT_EQ(got.tags, (std::vector<Tag>{{"app", "web"}}));
  EXPECT_FALSE(got.truncated);

  got = DigestOf("(( insert into t (a) values (1)))", WithMax(2048));
  EXPECT_EQ(got.verb, "insert");

  got = DigestOf("", WithMax(2048));
  EXPECT_EQ(got.digest, "");
  EXPECT_EQ(got.verb, "");
  EXPECT_TRUE(got.tags.empty());
  EXPECT_FALSE(got.truncated);

  // Truncated depends on the input length only.
  EXPECT_FALSE(DigestOf("select abc", WithMax(10)).truncated);
  // Worked boundary: "select abc" is exactly 10 bytes and not truncated, while "select abcd" is 11
  // bytes and is.
  EXPECT_TRUE(DigestOf("select abcd", WithMax(10)).truncated);
  // Truncated even though the digest "select ?" fits, because the 18-byte input exceeds the
  // maximum of 10.
  EXPECT_TRUE(DigestOf("select 1;         ", WithMax(10)).truncated);
  EXPECT_EQ(DigestOf("select 1;         ", WithMax(10)).digest, "select ?");

  // A maximum of 0 gives nothing, whatever the query.
  got = DigestOf("/* a=b */ select * from t", WithMax(0), kCassa | kCaptureComments);
  // A maximum of 0 also suppresses the tags, the verb and the captured comments, and the truncated
  // flag stays false.
  EXPECT_EQ(got.digest, "");
  EXPECT_EQ(got.verb, "");
  EXPECT_TRUE(got.tags.empty());
  EXPECT_EQ(got.comments, std::nullopt);
  EXPECT_FALSE(got.truncated);

  // Out-of-range maxima mean unlimited.
  std::string longQuery = "select " + std::string(5000, 'a');
  // -1 is out of range and so means unlimited. The 5000 'a' bytes pass through unchanged because
  // they are hex letters with no digit.
  EXPECT_EQ(DigestOf(longQuery, WithMax(-1)).digest, longQuery);
  EXPECT_FALSE(DigestOf(longQuery, WithMax(-1)).truncated);
}

// Pins the IDFromString values of three digests, so any change in digest output or in the ID hash
// shows up here.
TEST(DigestTest, QueryIds) {
  struct IdCase {
    std::string query;
    std::uint64_t id;
  };
  const IdCase cases[] = {
      {"SELECT * FROM ks.t WHERE id = 'abc' AND x IN (1,2,3)", 14170601064610558636ULL},
      {"INSERT INTO t (a, b) VALUES (1, 'two'), (3, 'four') IF NOT EXISTS", 8033079643821248453ULL},
      {"UPDATE t USING TIMESTAMP 1234567890 SET m = m + {'k': 'v'} WHERE id = 1",
       6897366839789262868ULL},
  };
  for (const IdCase& c : cases) {
    EXPECT_EQ(ident::IDFromString(DigestOf(c.query, WithMax(2048)).digest), c.id) << c.query;
  }
}

TEST(DigestTest, GetVerb) {
  struct VerbCase {
    std::string digest;
    std::string verb;
  };
  const VerbCase cases[] = {
      {"select ?", "select"},
      {"((select ?))", "select"},
      {"/*! ? select */ ?", ""},
      {"/*! ? */ select ?", "select"},
      {"/*! select", ""},
      {"insert_x ?", "insert_x"},
      {"?", ""},
      {"(?)", ""},
      {"", ""},
      {"  \n(", ""},
      {"select\x7f", ""},
      {"select\xc3\xa9", ""},
      {"select_\x7e", "select_"},
      {"Select", ""},
      {"/*!*/update", "update"},
  };
  for (const VerbCase& c : cases) EXPECT_EQ(getVerb(c.digest), c.verb) << c.digest;
  // The verb of "(?)" is found without reading past its three bytes.
  std::unique_ptr<char[]> exact(new char[3]{'(', '?', ')'});
  EXPECT_EQ(getVerb(std::string_view(exact.get(), 3)), "");
}

// The in-place rewrite keeps the text a subquery still has to read intact,
// however the output and the input positions line up.
TEST(DigestTest, SubqueryReadsItsOwnText) {
  // Only an IN subquery cut by a comment gets its ")" back ("x in (select a -- c"); the plain
  // parenthesised ones stay open.
  ExpectDigests({
      {"x ( select a )b", "x (select a)b"},
      {"x (SELECT a)b", "x (select a)b"},
      {"x(select a)b", "x(select a)b"},
      {"x  (  SeLeCt  A  )  b", "x (select a) b"},
      {"a (select b (select c (select d)))", "a (select b (select c (select d)))"},
      {"a ( select b ( select c ( select d ) ) )", "a (select b (select c (select d)))"},
      {"x in ( select a ) y", "x in (select a) y"},
      // A subquery that does not end at its ")": nothing after it is digested.
      {"a (select b", "a (select b"},
      {"x (select a /*", "x (select a"},
      {"x (select a -- c", "x (select a"},
      {"x in (select a -- c", "x in (select a)"},
  });
}

// Nested subqueries stop at a fixed depth instead of exhausting the stack;
// what follows is cut and the digest is marked truncated.
TEST(DigestTest, SubqueryDepthIsBounded) {
  // With 40 nested levels, the expected output has 32 complete "(select a " levels and a 33rd "("
  // with nothing after it.
  std::string query = "x ";
  std::string want = "x ";
  for (int k = 0; k < 40; ++k) query += "(select a ";
  for (int k = 0; k < 40; ++k) query += ")";
  for (int k = 0; k < 32; ++k) want += "(select a ";
  want += "(";
  auto got = DigestOf(query, WithMax(-1));
  EXPECT_EQ(got.digest, want);
  EXPECT_TRUE(got.truncated);

  // Within the bound nothing is cut.
  std::string shallow = "x (select a (select b)) y";
  got = DigestOf(shallow, WithMax(-1));
  EXPECT_EQ(got.digest, "x (select a (select b)) y");
  EXPECT_FALSE(got.truncated);

  // Hostile depth at an unlimited maximum, in IN lists too.
  std::string deep;
  // The levels alternate between plain and IN subqueries. Only truncation is checked, along with
  // the digest never growing past the input.
  for (int k = 0; k < 100000; ++k) deep += k % 2 == 0 ? "(select " : "x in (select ";
  got = DigestOf(deep, WithMax(-1));
  EXPECT_TRUE(got.truncated);
  EXPECT_LE(got.digest.size(), deep.size());
}

TEST(DigestTest, LongRepeatedGroupsCollapse) {
  // 3000 identical rows reduce to one "(?)" even at an unlimited maximum.
  std::string query = "insert into t (a, b) values ";
  for (int k = 0; k < 3000; ++k) query += k == 0 ? "(1, 'x')" : ", (1, 'x')";
  EXPECT_EQ(DigestOf(query, WithMax(-1)).digest, "insert into t (a, b) values (?)");

  std::string groups = "x ";
  // Each "f(k)" digests to "f(?)" whatever k is, so all 3000 collapse into one.
  for (int k = 0; k < 3000; ++k) groups += "f(" + std::to_string(k) + ") ";
  EXPECT_EQ(DigestOf(groups, WithMax(-1)).digest, "x f(?)");

  // Two-letter names from k%26 and (k/26)%26 are unique for k below 676, so none of the 500 groups
  // repeat and the digest equals the input.
  std::string distinct = "x";
  std::string want = "x";
  for (int k = 0; k < 500; ++k) {
    std::string word(1, static_cast<char>('a' + k % 26));
    word += static_cast<char>('a' + (k / 26) % 26);
    distinct += " (" + word + ")";
    want += " (" + word + ")";
  }
  EXPECT_EQ(DigestOf(distinct, WithMax(-1)).digest, want);
}

// Distinct groups make the repeated-group search quadratic; a 20 KiB query of
// them is digested in full, a hostile megabyte is cut and marked truncated.
TEST(DigestTest, GroupSearchWorkIsBounded) {
  // Names use base-20 digits of k written as letters g to z, least significant first; k=0 still
  // gives "g" because the loop runs while the last byte is "(". Worked: k=21 gives "hh". None of
  // these bytes is a hex letter or a digit, so every name passes through unchanged.
  auto groups = [](std::size_t size) {
    std::string q = "select x";
    for (int k = 0; q.size() < size; ++k) {
      q += " (";
      for (int v = k; v > 0 || q.back() == '('; v /= 20) q += static_cast<char>('g' + v % 20);
      q += ")";
    }
    return q;
  };
  std::string q20k = groups(20 * 1024);
  auto got = DigestOf(q20k, WithMax(-1));
  // A 20 KiB query of distinct groups is digested in full, so the work bound lies above this size.
  EXPECT_EQ(got.digest, q20k);
  EXPECT_FALSE(got.truncated);

  std::string q1m = groups(1024 * 1024);
  got = DigestOf(q1m, WithMax(-1));
  EXPECT_TRUE(got.truncated);
  EXPECT_GT(got.digest.size(), q20k.size());
  EXPECT_LT(got.digest.size(), q1m.size());
  // The cut digest is an exact prefix of the input, longer than the 20 KiB case and shorter than
  // the whole.
  EXPECT_EQ(got.digest, q1m.substr(0, got.digest.size()));
}

// No byte at or beyond max + 63 is read or written: the query is placed so
// that its byte max + 63 is the first byte of an inaccessible page.
TEST(DigestTest, ReadsNothingPastTheLookaheadBound) {
  // Two anonymous pages are mapped; the second one becomes the guard.
  const long page = sysconf(_SC_PAGESIZE);
  char* mem = static_cast<char*>(
      mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(mem, MAP_FAILED);
  // Any access to the second page now faults, so a stray read or write fails the test.
  ASSERT_EQ(mprotect(mem + page, page, PROT_NONE), 0);

  const std::int64_t max = 100;
  // readable is 163 bytes, and start is placed so that start[163] is the first guarded byte.
  const std::int64_t readable = max + 63;
  // Each text is repeated to fill the readable part; the span given to the
  // digest claims more bytes than are readable.
  const std::string fillers[] = {
      "a",       "'",     "/*",   "-- x",  "// x", "x in (1, ", "x values ((1, ",
      "9",       " ",     "\"",   "0x",    "(select ", "x in (select ", "e89b",
  };
  // Each filler is a run the scanners would keep reading: words, literals, comments, lists,
  // subqueries, hex digits.
  for (const std::string& f : fillers) {
    char* start = mem + page - readable;
    for (std::int64_t k = 0; k < readable; ++k) start[k] = f[k % f.size()];
    Options o = WithMax(max);
    // The span claims 1000 bytes more than are mapped, so only the pass's own look-ahead bound
    // keeps it off the guard page. DigestWith writes into start, which is writable.
    Result r = DigestWith(o, std::span<char>(start, readable + 1000), kCassa | kCaptureComments);
    EXPECT_LE(static_cast<std::int64_t>(r.digest.size()), max) << f;
    // Truncated because the claimed input length exceeds max.
    EXPECT_TRUE(r.truncated) << f;
  }
  munmap(mem, 2 * page);
}

// The digest view points at the start of the caller's buffer, so it stays valid only while that
// buffer lives and is not changed.
TEST(DigestTest, DigestIsAtTheStartOfTheCallersBuffer) {
  std::string buf = "  SELECT   a  FROM t  ";
  Result r = DigestWith(Options{}, std::span<char>(buf), kCassa);
  EXPECT_EQ(r.digest, "select a from t");
  EXPECT_EQ(r.digest.data(), buf.data());

  std::vector<std::uint8_t> bytes = {'S', 'E', 'L', 'E', 'C', 'T', ' ', '1'};
  // Digest reads the process-wide maxDigestLen, which is set here and restored by direct
  // assignment afterwards.
  std::int64_t saved = maxDigestLen;
  SetMaxDigestLen(2048);
  // The uint8_t overload also leaves its digest at the start of the caller's bytes.
  Result u = Digest(std::span<std::uint8_t>(bytes), kCassa);
  EXPECT_EQ(u.digest, "select ?");
  EXPECT_EQ(static_cast<const void*>(u.digest.data()), static_cast<const void*>(bytes.data()));
  maxDigestLen = saved;
}

// Negative values and anything above kMaxDigestLenUnlimited, such as 3000000000, are stored as
// kMaxDigestLenUnlimited; 0 and 2048 are kept as given.
TEST(DigestOptionsTest, Setters) {
  std::int64_t saved = maxDigestLen;
  const std::pair<std::int64_t, std::int64_t> cases[] = {
      {-1, kMaxDigestLenUnlimited},         {3000000000LL, kMaxDigestLenUnlimited},
      {0, 0},                               {2048, 2048},
      {kMaxDigestLenUnlimited, kMaxDigestLenUnlimited}, {kMaxDigestLenUnlimited + 1, kMaxDigestLenUnlimited},
  };
  // The loop leaves maxDigestLen clamped, which is why it is restored from saved afterwards.
  for (auto [in, want] : cases) {
    SetMaxDigestLen(in);
    EXPECT_EQ(maxDigestLen, want) << in;
  }
  EXPECT_EQ(kMaxDigestLenUnlimited, 2147483583);
  maxDigestLen = saved;

  SetStopwords({"limit"});
  EXPECT_EQ(digestingStopwords.size(), 1u);
  SetStopwords({});
  EXPECT_TRUE(digestingStopwords.empty());
  // The lookup uses the spelling passed in, so "User" is found as given.
  SetBlacklistedTags({"app", "User"});
  EXPECT_EQ(blacklistedTags.count("User"), 1u);
  SetBlacklistedTags({});
  SetCollapsibleIdPrefix({"temp_", "TMP_"});
  EXPECT_EQ(collapsibleIdPrefix, (std::vector<std::string>{"temp_", "TMP_"}));
  SetCollapsibleIdPrefix({});
}

// Every process-wide setter affects Digest. At a maximum of 30, the digest ends before "tmp_12"
// and is truncated, and the blacklisted "user" tag is dropped while "app" is kept.
TEST(DigestOptionsTest, ProcessWideOptionsReachDigest) {
  std::int64_t saved = maxDigestLen;
  SetMaxDigestLen(30);
  SetStopwords({"where"});
  SetCollapsibleIdPrefix({"tmp_"});
  SetBlacklistedTags({"user"});
  std::string q = "/* user=x app=y */ select * from tmp_12 where a = 1";
  Result r = Digest(std::span<char>(q), kCassa);
  EXPECT_EQ(r.digest, "select * from");
  EXPECT_TRUE(r.truncated);
  EXPECT_EQ(r.tags, (std::vector<Tag>{{"app", "y"}}));
  SetMaxDigestLen(-1);
  q = "select * from tmp_12 where a = 1";
  // When unlimited, the prefix rule and the stopword both apply.
  EXPECT_EQ(Digest(std::span<char>(q), kCassa).digest, "select * from tmp_? where");
  SetStopwords({});
  SetCollapsibleIdPrefix({});
  SetBlacklistedTags({});
  maxDigestLen = saved;
}

// Set returns an error object that is false on success and whose String() gives the message. On
// error the target is unchanged.
TEST(DigestOptionsTest, TagDelimitersFlag) {
  std::string target = "= ";
  delimitersFlag flag(&target);
  EXPECT_EQ(flag.Set("abc").String(), "too many delimiters provided");
  EXPECT_EQ(target, "= ");
  EXPECT_FALSE(flag.Set(""));
  // An empty value becomes two spaces: values are padded with spaces to two characters.
  EXPECT_EQ(target, "  ");
  EXPECT_FALSE(flag.Set("="));
  EXPECT_EQ(flag.String(), "= ");
  EXPECT_FALSE(flag.Set(":,"));
  EXPECT_EQ(flag.String(), ":,");
  // Padded by characters: a two-byte character gets one space, an invalid
  // byte counts as one character.
  const struct {
    std::string value, want;
  } padded[] = {
      {"\xc3\xa9", "\xc3\xa9 "},  // one character, two bytes
      {"\xe9", "\xe9 "},
      {"\xc3" "a", "\xc3" "a"},
      {"\xc0\x80", "\xc0\x80"},  // overlong: two invalid bytes
      {"\xff\xfe", "\xff\xfe"},
      {"\xa9\xc3", "\xa9\xc3"},
  };
  // Padding counts characters: a valid two-byte character gets one space, and each invalid byte
  // counts as one character.
  for (const auto& c : padded) {
    EXPECT_FALSE(flag.Set(c.value));
    EXPECT_EQ(flag.String(), c.want);
  }
  // "\xc3\xa9" followed by "a" is two characters but three bytes, and it is rejected, so the limit
  // applies to bytes.
  EXPECT_EQ(flag.Set("\xc3\xa9" "a").String(), "too many delimiters provided");

  // Bound to the process-wide delimiters by default.
  std::string saved = TagDelimiters;
  // A default-constructed flag writes the process-wide TagDelimiters, so the old value is saved
  // and restored.
  delimitersFlag global;
  EXPECT_FALSE(global.Set(":"));
  EXPECT_EQ(TagDelimiters, ": ");
  TagDelimiters = saved;
}

// Set bits are named in a fixed order joined by " | ". kCaptureComments has no name, and 0xFFFF
// yields eleven names.
TEST(DigestOptionsTest, FlagsString) {
  EXPECT_EQ(FlagsString(0), "");
  EXPECT_EQ(FlagsString(kCassa), "cassa");
  EXPECT_EQ(FlagsString(kCassa | kCaptureComments), "cassa");
  EXPECT_EQ(FlagsString(kMysql | kCassa), "mysql | cassa");
  EXPECT_EQ(FlagsString(0xFFFF),
            "mysql | pgsql | cassa | ansi_quotes | strip_select_columns | "
            "strip_select_columns_ontruncate | strip_insert_columns | strip_update_columns | "
            "strip_update_columns_ontruncate | strip_select_tables_always | "
            "strip_select_tables_ontruncate");
}

// TagHash gives equal values for equal tags and, for this pair, different values when name and
// value are swapped.
TEST(DigestTest, TagHashKeysMaps) {
  TagHash h;
  EXPECT_EQ(h(Tag{"a", "b"}), h(Tag{"a", "b"}));
  EXPECT_NE(h(Tag{"a", "b"}), h(Tag{"b", "a"}));
}

}  // namespace
}  // namespace qx::digest

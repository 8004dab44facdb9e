/*
 * Tests block comments directly through skipDashStarComment and through the whole digest with
 * DigestOf. They check how many bytes each comment takes and which tags it yields under the
 * default delimiters, replaced delimiters or a blacklist. They also check the comment text
 * captured with kCaptureComments, beside the digest produced.
 */
#include "core/digest/comments.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/digest/testing/digest_test_util.h"

namespace qx::digest {
namespace {

using testing::DigestOf;

// Builds an expected tag list from name and value pairs.
std::vector<Tag> T(std::initializer_list<std::pair<const char*, const char*>> pairs) {
  std::vector<Tag> out;
  for (auto& p : pairs) out.push_back(Tag{p.first, p.second});
  return out;
}

TEST(CommentsTest, ExtentOfBlockComment) {
  struct Case {
    std::string in;
    std::size_t consumed;
    bool ws;
    std::string body;  // collected text with capture on
  };
  const Case cases[] = {
      {"/*/ x */y", 8, false, "/* / x "},
      {"/* a */  \n x", 11, true, "/*  a "},
      {"/**/x", 4, false, ""},
      {"/*a", 3, false, "/* a "},     // unterminated: everything up to the bound
      {"/*a */", 6, false, "/* a "},
      {"/*", 2, false, ""},
      {"/*/", 3, false, "/* / "},
  };
  for (const Case& c : cases) {
    std::vector<Tag> tags;
    std::string text;
    // The separator is '=' and the split byte ' ', the default delimiters.
    CommentScan cs = skipDashStarComment(c.in, tags, '=', ' ', StringSet{}, kCaptureComments, text);
    EXPECT_EQ(cs.consumed, c.consumed) << c.in;
    EXPECT_EQ(cs.whitespaceFollowed, c.ws) << c.in;
    EXPECT_EQ(text, c.body) << c.in;
  }
}

// Tags of one comment, with the default delimiters unless given.
TEST(CommentsTest, Tags) {
  struct Case {
    std::string query;
    std::vector<Tag> want;
    // The first byte is the separator and the second the split byte.
    std::string delimiters = "= ";
    std::vector<std::string> blacklist = {};
  };
  // The split byte is ' ', so a line feed does not end a value: "k=v\nm=w" gives one tag whose
  // value digests to "v_m_w".
  const Case cases[] = {
      {"/* app=web, user=bob */ select 1", T({{"app", "web_"}, {"user", "bob"}})},
      {"/* App-Name=My.Web.App trace=abc-123 */ x", T({{"name", "my_web_app"}, {"trace", "abc_123"}})},
      {"/* k=v- a.b=c,d */ x", T({{"k", "v_"}, {"b", "c_d"}})},
      {"/* a=b=c */ x", T({{"a", "b_c"}})},
      {"/* 1=2 */ x", T({{"1", "2"}})},
      {"/* a=-- */ x", {}},
      {"/* k=v\nm=w */ x", T({{"k", "v_m_w"}})},
      {"/* a=b a=b */ x", T({{"a", "b"}, {"a", "b"}})},
      {"/*=b c=d */ x", {}},
      {"/*  a = b  */ x", {}},
      {"/* a==b */ x", {}},
      {"/* a= c=d */ x", T({{"c", "d"}})},
      {"/* ab */ x", {}},
      {"/*a=b*/ x", T({{"a", "b"}})},
      {"/*a=*/ x", {}},
      {"/* \xc3\xa9=1 */ x", {}},
      {"/* a=\xc3\xa9 */ x", {}},
      {"/* app:web,user:bob x=y */ x", T({{"app", "web"}, {"user", "bob_x_y"}}), ":,"},
      {"/* app=web User=x */ x", T({{"user", "x"}}), "= ", {"app", "User"}},
      {"x /* a=b", {}},  // unterminated: no tags
      {"x in (1 /* k=v */)", T({{"k", "v"}})},
      {"x values (/* a=b */) y", T({{"a", "b"}})},
      {"x in (/* k=v */ select 1)", T({{"k", "v"}})},
      {"/* a=1 */ x (select /* b=2 */ c) /* d=3 */", T({{"a", "1"}, {"b", "2"}, {"d", "3"}})},
  };
  for (const Case& c : cases) {
    Options o;
    o.tagDelimiters = c.delimiters;
    o.blacklistedTags = StringSet(c.blacklist.begin(), c.blacklist.end());
    EXPECT_EQ(DigestOf(c.query, o).tags, c.want) << c.query;
  }
}

TEST(CommentsTest, TagParametersReplaceDelimiters) {
  Options o;
  // A first tag parameter of exactly two bytes replaces the delimiters: ':' becomes the separator
  // and ',' the split byte.
  EXPECT_EQ(DigestOf("/* a:b,c:d */ x", o, kCassa, {":,"}).tags, T({{"a", "b"}, {"c", "d"}}));
  // Only a two-byte first entry counts.
  EXPECT_EQ(DigestOf("/* a=b c=d */ x", o, kCassa, {":,;"}).tags, T({{"a", "b"}, {"c", "d"}}));
  // A two-byte entry counts only in first place: here the defaults stay.
  EXPECT_EQ(DigestOf("/* a=b c=d */ x", o, kCassa, {"=", ":,"}).tags, T({{"a", "b"}, {"c", "d"}}));
}

TEST(CommentsTest, CapturedCommentText) {
  struct Case {
    std::string query;
    std::optional<std::string> want;
    std::string digest;
  };
  const Case cases[] = {
      {"/* a=b */ select /*c*/ 1", "/*  a=b c */", "select ?"},
      {"/*a*/x", "/* a */", "x"},
      {"/* a=b */ /**/ /* c */ x", "/*  a=b  c */", "x"},
      {"/* a=b c=d\n*/ x", "/*  a=b c=d\n */", "x"},
      {"/**/ select 1", std::nullopt, "select ?"},
      {"/**/ x", std::nullopt, "x"},
      {"/* a */ select 1", "/*  a */", "select ?"},
      {"x /* a=b", "/*  a=b */", "x"},
      {"select 1", std::nullopt, "select ?"},
      {"a // c\nb -- d\n", std::nullopt, "a b"},  // line comments are never captured
      {"x in (1 /* k */) (select /* s */ 2)", "/*  k  s */", "x in (?) (select ?)"},
  };
  for (const Case& c : cases) {
    // kCassa is set so that "//" is a line comment too. Line comments are dropped and never
    // captured.
    auto got = DigestOf(c.query, Options{}, kCassa | kCaptureComments);
    EXPECT_EQ(got.comments, c.want) << c.query;
    EXPECT_EQ(got.digest, c.digest) << c.query;
  }
  // Without capture there is no comment text, but the tags are still found.
  auto plain = DigestOf("/* a=b */ select 1", Options{}, kCassa);
  // With capture off the text stays unset even though the comment has a body.
  EXPECT_EQ(plain.comments, std::nullopt);
  EXPECT_EQ(plain.tags, T({{"a", "b"}}));
}

}  // namespace
}  // namespace qx::digest

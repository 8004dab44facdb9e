#include "agents/queryagent/sample_comments.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "core/digest/digest.h"

namespace qx::queryagent {
namespace {

// The comment text the digest returns for "/* app=web user=bob */ select 1".
const std::string kComments = "/*  app=web user=bob */";

TEST(SampleCommentsTest, Rule) {
  struct Case {
    std::string pattern;  // "" = option unset, "*" = whole comment
    std::string text;
    std::optional<std::string> comments;
    std::string want;
  };
  const Case cases[] = {
      {"*", "/* app=web user=bob */ select 1", kComments, "/*  app=web user=bob */"},
      {"app=[a-z]+", "/* app=web user=bob */ select 1", kComments, "/* app=web */"},
      {"zzz", "/* app=web user=bob */ select 1", kComments, ""},
      {"*", "select 1", std::nullopt, ""},
      {"app=[a-z]+", "select 1", std::nullopt, ""},
      {"zzz", "select 1", std::nullopt, ""},
      // A match that already has the comment markers keeps them.
      {"/\\*.*\\*/", "q", kComments, kComments},
      {"/\\* +app", "q", kComments, "/*  app */"},
      {"bob \\*/", "q", kComments, "/* bob */"},
      // An empty leftmost match counts as no match.
      {"x*", "q", kComments, ""},
      // Leftmost match, first alternative wins.
      {"user=[a-z]+|app=[a-z]+", "q", kComments, "/* app=web */"},
      // Option unset, or no text: nothing changes.
      {"", "select 1", kComments, "select 1"},
      {"*", "", kComments, ""},
  };
  for (const Case& c : cases) {
    std::unique_ptr<re2::RE2> re;
    if (!c.pattern.empty() && c.pattern != "*") {
      re = std::make_unique<re2::RE2>(c.pattern);
      ASSERT_TRUE(re->ok()) << c.pattern;
    }
    std::string text = c.text;
    ApplyCommentsToSampleWith(text, c.comments, !c.pattern.empty(), re.get());
    EXPECT_EQ(text, c.want) << "pattern [" << c.pattern << "] text [" << c.text << "]";
  }
}

// The comment text comes from the digest of the query.
TEST(SampleCommentsTest, WithDigestComments) {
  std::string query = "/* app=web user=bob */ select 1";
  std::string text = query;
  digest::Options o;
  digest::Result r = digest::DigestWith(o, std::span<char>(query),
                                        digest::kCassa | digest::kCaptureComments);
  ASSERT_EQ(r.comments, kComments);
  re2::RE2 re("app=[a-z]+");
  ApplyCommentsToSampleWith(text, r.comments, true, &re);
  EXPECT_EQ(text, "/* app=web */");
}

TEST(SampleCommentsTest, ProcessWideSettings) {
  std::string text = "/* app=web user=bob */ select 1";
  ApplyCommentsToSample(text, kComments);
  EXPECT_EQ(text, "/* app=web user=bob */ select 1");  // off by default

  SampleOnlyComments = true;
  CommentPattern = std::make_shared<const re2::RE2>("user=[a-z]+");
  ApplyCommentsToSample(text, kComments);
  EXPECT_EQ(text, "/* user=bob */");
  SampleOnlyComments = false;
  CommentPattern.reset();
}

}  // namespace
}  // namespace qx::queryagent

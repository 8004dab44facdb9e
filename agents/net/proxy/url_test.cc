#include "agents/net/proxy/url.h"

#include <gtest/gtest.h>


namespace qx::proxy {
namespace {

TEST(ParseUrl, Parts) {
  auto u = ParseUrl("HTTP://us%40er:p%3Ass@Proxy.Example:3128/a%20b?q=1#frag");
  ASSERT_TRUE(u.ok()) << u.err().String();
  EXPECT_EQ(u->scheme, "http");
  EXPECT_TRUE(u->has_user);
  EXPECT_EQ(u->username, "us@er");
  EXPECT_TRUE(u->has_password);
  EXPECT_EQ(u->password, "p:ss");
  EXPECT_EQ(u->host, "Proxy.Example:3128");
  EXPECT_EQ(u->path, "/a b");
  EXPECT_EQ(u->raw_query, "q=1");
  EXPECT_EQ(u->fragment, "frag");
  EXPECT_EQ(u->SchemeUserHost(), "http://us%40er:p%3Ass@Proxy.Example:3128");

  u = ParseUrl("socks5://u@[::1]:1080");
  ASSERT_TRUE(u.ok());
  EXPECT_EQ(u->username, "u");
  EXPECT_FALSE(u->has_password);
  EXPECT_EQ(u->host, "[::1]:1080");

  u = ParseUrl("ftp:x");
  ASSERT_TRUE(u.ok());
  EXPECT_EQ(u->scheme, "ftp");
  EXPECT_EQ(u->opaque, "x");
  EXPECT_EQ(u->host, "");

  u = ParseUrl("proxy.corp");
  ASSERT_TRUE(u.ok());
  EXPECT_EQ(u->scheme, "");
  EXPECT_EQ(u->path, "proxy.corp");
}

// The user information runs to the last "@" of the authority, so a raw "@"
// belongs to the password; escaped again, every URL reader agrees.
TEST(ParseUrl, UserinfoWithRawAt) {
  struct Case {
    const char* in;
    const char* user;
    const char* password;  // nullptr: none given
    const char* host;
    const char* escaped;
  };
  const Case cases[] = {
      {"http://user:p@ss@proxy:3128", "user", "p@ss", "proxy:3128", "user:p%40ss"},
      {"http://user:p%40ss@proxy:3128", "user", "p@ss", "proxy:3128", "user:p%40ss"},
      {"http://us@er:@@[::1]:3128", "us@er", "@", "[::1]:3128", "us%40er:%40"},
      {"http://u%3Ax:a:b@proxy", "u:x", "a:b", "proxy", "u%3Ax:a%3Ab"},
      {"http://u:$&+,;=-._~!*'()@proxy", "u", "$&+,;=-._~!*'()", "proxy", "u:$&+,;=-._~%21%2A%27%28%29"},
      {"http://u%2F%3F%25%C3%A9@proxy", "u/?%\xc3\xa9", nullptr, "proxy", "u%2F%3F%25%C3%A9"},
      {"http://@proxy", "", nullptr, "proxy", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto u = ParseUrl(c.in);
    ASSERT_TRUE(u.ok()) << u.err().String();
    EXPECT_EQ(u->username, c.user);
    EXPECT_EQ(u->has_password, c.password != nullptr);
    if (c.password != nullptr) {
      EXPECT_EQ(u->password, c.password);
    }
    EXPECT_EQ(u->host, c.host);
    EXPECT_EQ(u->EscapedUserinfo(), c.escaped);
    // The escaped form reads back the same.
    auto again = ParseUrl(std::string("http://") + u->EscapedUserinfo() + "@" + u->host);
    ASSERT_TRUE(again.ok()) << again.err().String();
    EXPECT_EQ(again->username, u->username);
    EXPECT_EQ(again->password, u->password);
  }
  EXPECT_EQ(ParseUrl("http://proxy:3128")->EscapedUserinfo(), "");
}

// Parse errors quote the text, with the user information masked (the whole
// authority when it does not read as a host and port).
TEST(ParseUrl, Errors) {
  const std::pair<const char*, const char*> cases[] = {
      {"http://u:secret@h:bad", R"(parse "http://********@h:bad": invalid port ":bad" after host)"},
      {"http://h:80x/", R"(parse "http://********/": invalid port ":80x" after host)"},
      {"://h", R"(parse "://h": missing protocol scheme)"},
      {"1http://h", R"(parse "1http://h": first path segment in URL cannot contain colon)"},
      {"http://[::1", R"(parse "http://********": missing ']' in host)"},
      {"http://h o", R"(parse "http://********": invalid character " " in host name)"},
      {"http://u:s%zz@h", R"(parse "http://********@h": invalid URL escape "%zz")"},
      {"http://u s:p@h", R"(parse "http://********@h": net/url: invalid userinfo)"},
      {"http://h/\x01", "parse \"http://h/\\x01\": net/url: invalid control character in URL"},
      {"http://h/%", R"(parse "http://h/%": invalid URL escape "%")"},
  };
  for (const auto& [in, want] : cases) {
    auto u = ParseUrl(in);
    ASSERT_FALSE(u.ok()) << in;
    EXPECT_EQ(u.err().String(), want);
  }
}

}  // namespace
}  // namespace qx::proxy

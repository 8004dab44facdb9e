/*
 * Tests the Error and Result types: an empty Error means success, wrapping keeps a cause chain
 * that Is walks by identity rather than by text, and Result binds as a value and error pair whose
 * value is the default on error. ErrnoText lower-cases the C library's message, and gofmt prints
 * errors as Go prints error values.
 */
#include "core/runtime/error.h"

#include <gtest/gtest.h>

#include <cerrno>

#include <string>

#include "core/gofmt/gofmt.h"

namespace qx::rt {
namespace {

// An odd n returns an Error, which converts implicitly into a Result<int> whose value is 0; an
// even n gives n/2, so 8 gives 4 with no error.
Result<int> Half(int n) {
  if (n % 2 != 0) return Error::New("odd");
  return n / 2;
}

TEST(Error, EmptyMeansSuccessAndHasNoText) {
  Error none;
  EXPECT_FALSE(none);
  EXPECT_TRUE(none.ok());
  EXPECT_EQ(none.String(), "");
  EXPECT_FALSE(none.Cause());
  EXPECT_FALSE(none.Wrap("context")) << "wrapping no error gives no error";
}

TEST(Error, WrapKeepsTheCauseAndIsFindsSentinelsByIdentityNotText) {
  // base has the same text as ErrEOF() but is a distinct error, so the Is checks below show that
  // matching is by identity and never by message.
  const Error base = Error::New("EOF");
  const Error wrapped = base.Wrap("reading frame");
  EXPECT_TRUE(wrapped);
  EXPECT_EQ(wrapped.String(), "reading frame: EOF");
  EXPECT_EQ(wrapped.Cause(), base);
  EXPECT_TRUE(wrapped.Is(base));
  EXPECT_TRUE(wrapped.Wrap("outer").Is(base));
  // Same text, different error: not the sentinel.
  EXPECT_FALSE(wrapped.Is(ErrEOF()));
  EXPECT_FALSE(base.Is(ErrEOF()));
  EXPECT_TRUE(ErrEOF().WrapAs("short read").Is(ErrEOF()));
  EXPECT_EQ(ErrEOF().WrapAs("short read").String(), "short read");
}

TEST(Result, CarriesAValueOrAnErrorAndBindsLikeAGoPair) {
  Result<int> good = Half(8);
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(*good, 4);
  Result<int> bad = Half(7);
  EXPECT_FALSE(bad);
  EXPECT_EQ(bad.err().String(), "odd");
  EXPECT_EQ(bad.value(), 0) << "the value is the default on error";

  auto [v, err] = Half(10);
  EXPECT_EQ(v, 5);
  EXPECT_FALSE(err);
  // A Result built with both a value and an error keeps both, so binding yields each unchanged.
  auto [w, err2] = Result<std::string>(std::string("kept"), Error::New("both"));
  EXPECT_EQ(w, "kept");
  EXPECT_EQ(err2.String(), "both");
}

TEST(ErrnoText, ReadsAsGoSystemCallErrors) {
  EXPECT_EQ(ErrnoText(ECONNREFUSED), "connection refused");
  EXPECT_EQ(ErrnoText(ENOENT), "no such file or directory");
  EXPECT_EQ(ErrnoText(EACCES), "permission denied");
  EXPECT_EQ(ErrnoText(ELOOP), "too many levels of symbolic links");
  EXPECT_EQ(ErrnoText(EADDRNOTAVAIL), "cannot assign requested address");  // longer texts are whole
}

TEST(Error, PrintsAsGoPrintsAnErrorValue) {
  const Error err = Error::New("bad proxy").Wrap("net");
  EXPECT_EQ(gofmt::Sprintf("%v|%s|%q", err, err, err), "net: bad proxy|net: bad proxy|\"net: bad proxy\"");
  EXPECT_EQ(gofmt::Sprintf("[%v]", Error()), "[<nil>]");
  EXPECT_EQ(gofmt::Sprintln("failed:", ErrEOF()), "failed: EOF\n");
  EXPECT_EQ(gofmt::Sprintf("%v", std::vector<Error>{ErrEOF(), Error()}), "[EOF <nil>]");
}

}  // namespace
}  // namespace qx::rt

#include "core/sigpipe/sigpipe.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace qx::sigpipe {
namespace {

TEST(Sigpipe, WritingToADroppedPeerIsAnErrorNotTheEnd) {
  // In a child, so the test binary's own disposition is left alone.
  EXPECT_EXIT(
      {
        Ignore();
        struct sigaction now {};
        sigaction(SIGPIPE, nullptr, &now);
        if (now.sa_handler != SIG_IGN) _exit(2);
        int sv[2];
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) _exit(3);
        close(sv[1]);
        const ssize_t n = write(sv[0], "x", 1);  // plain write: no MSG_NOSIGNAL
        _exit(n == -1 && errno == EPIPE ? 0 : 4);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(Sigpipe, WithoutItTheSameWriteKillsTheProcess) {
  // Shows what Ignore prevents.
  EXPECT_EXIT(
      {
        signal(SIGPIPE, SIG_DFL);
        int sv[2];
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) _exit(3);
        close(sv[1]);
        (void)!write(sv[0], "x", 1);
        _exit(0);
      },
      ::testing::KilledBySignal(SIGPIPE), "");
}

}  // namespace
}  // namespace qx::sigpipe

/*
 * Tests the local agent link against real unix socket listeners in a temporary directory, with a
 * manual clock driving every reconnect pause. Workers report what they do through an Events queue.
 * Each test waits for the link to sleep (clock_.AwaitSleepers) before it advances the clock by
 * kReconnectInterval, so a retry happens only when the test allows it. The last tests cover
 * ExitRequestSlot, MulticloseChan, DialUnix's refusals and peer check, and how Conn behaves on
 * shutdown and on failed writes.
 */
#include "agents/common/link/connect_agents.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <thread>

#include "agents/checkin/checkin.h"
#include "agents/common/link/testing/link_test_util.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace qx::common {
namespace {

using namespace std::chrono_literals;
using testutil::ClosedSoon;
using testutil::PeerConn;
using qx::testsupport::TempDir;
using testutil::TestListener;

// Events the workers report, in the order they happen.
class Events {
 public:
  // The queue holds 256 events, so a worker blocks here only if that many go unread.
  void Add(std::string e) { ch_->send(std::move(e)); }
  // The next event, or "timeout".
  std::string Next() {
    // Waits at most testutil::kWaitMs, so a missing event fails the comparison as "timeout"
    // instead of hanging the test.
    auto v = ch_->recv_for(std::chrono::milliseconds(testutil::kWaitMs));
    return v ? *v : "timeout";
  }
  // Counts only events already queued; one added later is not seen.
  bool Empty() { return ch_->len() == 0; }

 private:
  rt::ChanPtr<std::string> ch_ = rt::MakeChan<std::string>(256);
};

// A worker that blocks until its connection is torn down, then answers.
CommFunc UntilRestart(Events* ev, std::string name, CommFuncExitcode answer = kCommReconnect) {
  // Ignores the connection and returns only after restart fires, which the link does when it tears
  // that connection down: a sibling's answer, a stop request or a failure.
  return [ev, name, answer](const ConnPtr&, const MulticloseChanPtr& restart) {
    ev->Add(name + " start");
    restart->Ch()->recv();
    ev->Add(name + " restarted");
    return answer;
  };
}

class ConnectAgentsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Clears statuses from earlier tests so checkin::Get sees only this link's.
    checkin::ResetForTest();
    ASSERT_FALSE(dir_.path().empty());
    path_ = dir_.path() + "/ipc";
    // Every pause of the link runs on this clock, so no retry happens until the test advances it.
    opts_.clock = &clock_;
  }
  AgentLink Start(std::vector<CommFunc> workers) { return ConnectAgents(path_, "linkTest", nullptr, std::move(workers), opts_); }

  TempDir dir_;
  std::string path_;
  rt::ManualClock clock_;
  LinkOptions opts_;
  testsupport::LogCapture logs_;
};

// With no workers, ConnectAgents returns with exitCompleted already closed and starts no body, so
// no status is recorded.
TEST_F(ConnectAgentsTest, NoWorkersMeansAlreadyCompleted) {
  AgentLink l = ConnectAgents(path_, "linkTest", nullptr, {}, opts_);
  EXPECT_TRUE(l.exitCompleted->closed());
  EXPECT_EQ(checkin::Get("linkTest"), "") << "nothing started";
}

// No listener exists at path_, so every connect fails. A warning comes every 240th failure, so the
// count is failures / 240: 239 gives 0, 240 gives 1, 479 gives 1 and 480 gives 2.
TEST_F(ConnectAgentsTest, AbsentSocketIsRetriedEvery250msWithAWarningEvery240thFailure) {
  std::atomic<int> runs{0};
  AgentLink l = Start({[&](const ConnPtr&, const MulticloseChanPtr&) {
    ++runs;
    return kCommStop;
  }});
  for (int failures = 1; failures <= 480; ++failures) {
    // Advancing only once the link sleeps makes each Advance end exactly one pause.
    clock_.AwaitSleepers(1);  // the link waits after its failure
    if (failures == 239 || failures == 240 || failures == 479 || failures == 480) {
      EXPECT_EQ(logs_.Count("error dialing connection: dial unix " + path_ + ": connect: no such file or directory"),
                failures / 240)
          << "after " << failures << " failures";
    }
    if (failures == 1) {
      EXPECT_EQ(checkin::Get("linkTest"), "Error");
    }
    const auto before = clock_.Now();
    clock_.Advance(kReconnectInterval);
    EXPECT_EQ(clock_.Now() - before, kReconnectInterval);
  }
  // No connect succeeded, so the worker never ran.
  EXPECT_EQ(runs, 0);
  EXPECT_EQ(logs_.Count("[WARN]"), 2);
  l.exitRequest->close();
  ASSERT_TRUE(ClosedSoon(l.exitCompleted));
  EXPECT_EQ(checkin::Get("linkTest"), "Exited");
}

// On its first run `a` answers kCommReconnect at once. That closes restart and shuts the
// connection down, which wakes `b`. The connection lived no clock time, so the link pauses before
// dialing again.
TEST_F(ConnectAgentsTest, AReconnectingWorkerEndsItsSiblingAndBothStartOnAFreshConnection) {
  TestListener listener(path_);
  ASSERT_TRUE(listener.ok());
  Events ev;
  std::atomic<int> aRuns{0};
  CommFunc a = [&](const ConnPtr&, const MulticloseChanPtr& restart) {
    const int run = ++aRuns;
    ev.Add("a start");
    if (run == 1) return kCommReconnect;
    restart->Ch()->recv();
    ev.Add("a restarted");
    return kCommReconnect;
  };
  AgentLink l = Start({a, UntilRestart(&ev, "b")});
  PeerConn first = listener.Accept();
  ASSERT_TRUE(first.ok());
  // The workers run on separate tasks, so their events may interleave; only the set is compared.
  std::multiset<std::string> got{ev.Next(), ev.Next(), ev.Next()};
  EXPECT_EQ(got, (std::multiset<std::string>{"a start", "b start", "b restarted"}));
  EXPECT_EQ(checkin::Get("linkTest"), "OK");

  // The connection lasted no time: the link pauses before the next one.
  clock_.AwaitSleepers(1);
  // While the link sleeps no connect is pending; the second one comes only after the advance.
  EXPECT_FALSE(listener.HasPending());
  clock_.Advance(kReconnectInterval);
  PeerConn second = listener.Accept();
  ASSERT_TRUE(second.ok());
  got = {ev.Next(), ev.Next()};
  EXPECT_EQ(got, (std::multiset<std::string>{"a start", "b start"}));

  // Closing exitRequest makes the exit watcher close the current connection, which fires restart
  // for both workers of the second run.
  l.exitRequest->close();
  got = {ev.Next(), ev.Next()};
  EXPECT_EQ(got, (std::multiset<std::string>{"a restarted", "b restarted"}));
  ASSERT_TRUE(ClosedSoon(l.exitCompleted));
  // The link closed its side of the connection.
  std::vector<uint8_t> rest;
  // The peer reads to end of stream, so the link shut its side down.
  EXPECT_TRUE(second.ReadToEnd(&rest));
}

// Each accepted connection is closed at once, so the reader gets EOF and answers kCommReconnect.
// The connection lived less than kReconnectInterval on the clock, so the link pauses each time,
// three rounds here.
TEST_F(ConnectAgentsTest, APeerThatDropsEveryConnectionAtOnceGetsAPauseNotABusyLoop) {
  TestListener listener(path_);
  ASSERT_TRUE(listener.ok());
  Events ev;
  // Reads until the stream ends, as the server-variable reader does.
  CommFunc reader = [&](const ConnPtr& conn, const MulticloseChanPtr&) {
    uint8_t b[16];
    while (conn->Read(b, sizeof b).ok()) {
    }
    ev.Add("eof");
    return kCommReconnect;
  };
  AgentLink l = Start({reader});
  for (int i = 0; i < 3; ++i) {
    PeerConn c = listener.Accept();
    ASSERT_TRUE(c.ok());
    c.Close();
    EXPECT_EQ(ev.Next(), "eof");
    clock_.AwaitSleepers(1);
    // A link that reconnected without pausing would already have a connect pending here.
    EXPECT_FALSE(listener.HasPending()) << "reconnected without a pause";
    clock_.Advance(kReconnectInterval);
  }
  l.exitRequest->close();
  ASSERT_TRUE(ClosedSoon(l.exitCompleted));
}

// The companion's socket path swapped for a symbolic link while the link
// runs: the samples (full query texts) must not follow it. Every connect
// is refused while the link is there, the link's target is never reached,
// and once the socket is back the link connects to it again.
TEST_F(ConnectAgentsTest, ASocketPathSwappedForALinkIsNeverFollowed) {
  // thief is the target the symbolic link will point to; a connect pending on it would mean the
  // link was followed.
  TestListener listener(path_);
  TestListener thief(dir_.path() + "/thief");
  ASSERT_TRUE(listener.ok() && thief.ok());
  Events ev;
  CommFunc reader = [&](const ConnPtr& conn, const MulticloseChanPtr&) {
    ev.Add("start");
    uint8_t b[16];
    while (conn->Read(b, sizeof b).ok()) {
    }
    ev.Add("eof");
    return kCommReconnect;
  };
  AgentLink l = Start({reader});
  PeerConn first = listener.Accept();
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(ev.Next(), "start");  // the link records OK before it starts its workers
  EXPECT_EQ(checkin::Get("linkTest"), "OK");

  // The real socket keeps listening under a new name while the symbolic link takes its path.
  ASSERT_EQ(::rename(path_.c_str(), (path_ + ".real").c_str()), 0);
  ASSERT_EQ(::symlink((dir_.path() + "/thief").c_str(), path_.c_str()), 0);
  first.Close();
  EXPECT_EQ(ev.Next(), "eof");
  // The link pauses after every refused connect; one that went through the
  // link would not pause, so the wait for the pause is bounded.
  auto paused = [&] {
    for (int ms = 0; ms < testutil::kWaitMs && clock_.Sleepers() < 1 && !thief.HasPending(); ++ms) {
      std::this_thread::sleep_for(1ms);
    }
    return clock_.Sleepers() >= 1;
  };
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(paused()) << "connected through the link";
    // The first pause follows the short-lived first connection, before any refused connect, so the
    // status is still OK; every later pause follows a refusal and shows Error.
    EXPECT_EQ(checkin::Get("linkTest"), i == 0 ? "OK" : "Error");
    clock_.Advance(kReconnectInterval);
  }
  ASSERT_TRUE(paused());
  EXPECT_EQ(checkin::Get("linkTest"), "Error");
  EXPECT_FALSE(thief.HasPending());

  // With the socket back in place, the advance ends the current pause and the next connect reaches
  // listener.
  ASSERT_EQ(::unlink(path_.c_str()), 0);
  ASSERT_EQ(::rename((path_ + ".real").c_str(), path_.c_str()), 0);
  clock_.Advance(kReconnectInterval);
  PeerConn again = listener.Accept();
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(ev.Next(), "start");
  l.exitRequest->close();
  ASSERT_TRUE(ClosedSoon(l.exitCompleted));
  EXPECT_FALSE(thief.HasPending());
}

// One second on the clock is more than kReconnectInterval (250 ms), so the connection counts as
// long-lived and the link dials again without sleeping.
TEST_F(ConnectAgentsTest, ALongLivedConnectionIsReplacedAtOnce) {
  TestListener listener(path_);
  ASSERT_TRUE(listener.ok());
  Events ev;
  CommFunc w = [&](const ConnPtr& conn, const MulticloseChanPtr&) {
    ev.Add("start");
    uint8_t b[16];
    while (conn->Read(b, sizeof b).ok()) {
    }
    return kCommReconnect;
  };
  AgentLink l = Start({w});
  PeerConn c = listener.Accept();
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(ev.Next(), "start");
  clock_.Advance(std::chrono::seconds(1));
  c.Close();
  EXPECT_EQ(ev.Next(), "start") << "no pause after a connection that lived";
  EXPECT_EQ(clock_.Sleepers(), 0);
  l.exitRequest->close();
  ASSERT_TRUE(ClosedSoon(l.exitCompleted));
}

// `a` finishes at once and is dropped at the top of the loop. `b` reconnects on its first run, so
// only `b` runs on the second connection. Its kCommFinished then empties the worker list, which
// closes intExit, so the link stops with no exit request.
TEST_F(ConnectAgentsTest, FinishedWorkersAreNotStartedAgainAndTheLastOneStopsTheLink) {
  TestListener listener(path_);
  ASSERT_TRUE(listener.ok());
  Events ev;
  auto aDone = rt::MakeChan<rt::Unit>(0);
  std::atomic<int> bRuns{0};
  CommFunc a = [&](const ConnPtr&, const MulticloseChanPtr&) {
    ev.Add("a");
    aDone->close();
    return kCommFinished;
  };
  CommFunc b = [&](const ConnPtr&, const MulticloseChanPtr&) {
    // Waits for `a`, so event "a" always comes before "b".
    aDone->recv();
    ev.Add("b");
    return ++bRuns == 1 ? kCommReconnect : kCommFinished;
  };
  AgentLink l = Start({a, b});
  PeerConn c1 = listener.Accept();
  EXPECT_EQ(ev.Next(), "a");
  EXPECT_EQ(ev.Next(), "b");
  clock_.AwaitSleepers(1);
  clock_.Advance(kReconnectInterval);
  PeerConn c2 = listener.Accept();
  EXPECT_EQ(ev.Next(), "b") << "only b runs on the second connection";
  ASSERT_TRUE(ClosedSoon(l.exitCompleted)) << "no worker left: the link stops by itself";
  EXPECT_TRUE(ev.Empty());
  EXPECT_EQ(checkin::Get("linkTest"), "ExitedOK");
}

// kCommStop closes the connection's restart signal and intExit, which wakes the sibling, and the
// loop returns without dialing again.
TEST_F(ConnectAgentsTest, AStopAnswerEndsTheLinkAndItsSiblings) {
  TestListener listener(path_);
  ASSERT_TRUE(listener.ok());
  Events ev;
  CommFunc stop = [&](const ConnPtr&, const MulticloseChanPtr&) {
    ev.Add("stop");
    return kCommStop;
  };
  AgentLink l = Start({UntilRestart(&ev, "sibling"), stop});
  PeerConn c = listener.Accept();
  std::multiset<std::string> got{ev.Next(), ev.Next(), ev.Next()};
  EXPECT_EQ(got, (std::multiset<std::string>{"sibling start", "stop", "sibling restarted"}));
  ASSERT_TRUE(ClosedSoon(l.exitCompleted));
  EXPECT_FALSE(listener.HasPending()) << "no connection after the stop";
}

// The run loop either closes the stop-request queue or sends on it.
TEST_F(ConnectAgentsTest, AStopRequestWakesWorkersBlockedInReadsAndWaitsForThem) {
  // Both ways of asking a link to stop. Each round has its own socket path so the second link
  // never reaches the first listener; Start reads path_, so it is set before Start.
  for (bool send : {false, true}) {
    TestListener listener(dir_.path() + (send ? "/s" : "/c"));
    path_ = dir_.path() + (send ? "/s" : "/c");
    Events ev;
    CommFunc reader = [&](const ConnPtr& conn, const MulticloseChanPtr&) {
      ev.Add("reading");
      uint8_t b[16];
      auto r = conn->Read(b, sizeof b);
      ev.Add(r.ok() ? "data" : "woken");
      return kCommReconnect;
    };
    AgentLink l = Start({reader, reader});
    PeerConn c = listener.Accept();
    EXPECT_EQ(ev.Next(), "reading");
    EXPECT_EQ(ev.Next(), "reading");
    if (send) {
      l.exitRequest->send(rt::Unit{});
    } else {
      l.exitRequest->close();
    }
    // Conn::Shutdown makes each blocked Read return an error (EOF), so both readers report
    // "woken".
    EXPECT_EQ(ev.Next(), "woken");
    EXPECT_EQ(ev.Next(), "woken");
    ASSERT_TRUE(ClosedSoon(l.exitCompleted)) << (send ? "send" : "close");
    EXPECT_EQ(checkin::Get("linkTest"), "ExitedOK");
  }
}

// The check refuses every peer, so DialUnix returns an error after connecting. The descriptor is
// closed without a Conn ever being made, so the peer reads end of stream with no bytes.
TEST_F(ConnectAgentsTest, APeerOfAnotherUserIsNeverTalkedTo) {
  TestListener listener(path_);
  ASSERT_TRUE(listener.ok());
  std::atomic<int> runs{0};
  std::atomic<int> checked{0};
  opts_.peer_check = [&](const ucred& peer) {
    ++checked;
    // The listener runs in this process, so SO_PEERCRED reports our own pid.
    EXPECT_EQ(peer.pid, ::getpid()) << "the listener is this process";
    return rt::Error::New("peer runs as uid 4242");
  };
  AgentLink l = Start({[&](const ConnPtr&, const MulticloseChanPtr&) {
    ++runs;
    return kCommStop;
  }});
  for (int failures = 1; failures <= 240; ++failures) {
    PeerConn c = listener.Accept();
    ASSERT_TRUE(c.ok());
    std::vector<uint8_t> sent;
    EXPECT_TRUE(c.ReadToEnd(&sent)) << "the link hangs up";
    EXPECT_TRUE(sent.empty());
    // The hang-up follows the refusal, and the next try waits for the clock.
    ASSERT_EQ(checked.load(), failures);
    clock_.AwaitSleepers(1);
    clock_.Advance(kReconnectInterval);
  }
  EXPECT_EQ(runs, 0);
  EXPECT_EQ(checkin::Get("linkTest"), "Error");
  // The warning carries the whole wrapped error: the dial operation, then "refused", then the
  // check's own text.
  EXPECT_TRUE(logs_.Has("error dialing connection: dial unix " + path_ + ": refused: peer runs as uid 4242"));
  l.exitRequest->close();
  ASSERT_TRUE(ClosedSoon(l.exitCompleted));
}

TEST_F(ConnectAgentsTest, AGivenRunnerRunsTheBody) {
  TestListener listener(path_);
  std::atomic<int> ran{0};
  // Runs the body on a detached thread; ConnectAgents calls the runner once, before it returns.
  Runner runner = [&](std::function<void()> body) {
    ++ran;
    std::thread(std::move(body)).detach();
  };
  // An empty check-in name makes the link record nothing.
  AgentLink l = ConnectAgents(path_, "", runner, {[](const ConnPtr&, const MulticloseChanPtr&) { return kCommStop; }}, opts_);
  EXPECT_EQ(ran, 1);
  PeerConn c = listener.Accept();
  ASSERT_TRUE(ClosedSoon(l.exitCompleted));
  EXPECT_EQ(checkin::Get(""), "") << "no check-in name, no status";
}

TEST(ExitRequestSlot, AStopRequestedBeforeTheLinkFillsItInIsKept) {
  // A Close before Set is kept in closed_, so Set closes the channel it is given at once.
  ExitRequestSlot early;
  early.Close();
  auto ch = rt::MakeChan<rt::Unit>(0);
  early.Set(ch);
  EXPECT_TRUE(ch->closed());

  ExitRequestSlot late;
  auto ch2 = rt::MakeChan<rt::Unit>(0);
  late.Set(ch2);
  EXPECT_TRUE(late.IsSet());
  EXPECT_FALSE(ch2->closed());
  // A second Close finds the channel already closed and does nothing more.
  late.Close();
  late.Close();
  EXPECT_TRUE(ch2->closed());
}

TEST(MulticloseChan, FiresOnceHoweverOftenRaised) {
  MulticloseChan c("restartActive2");
  EXPECT_FALSE(c.IsClosed());
  std::vector<std::thread> ts;
  // Eight threads raise the signal at once; only the fetch_add that yields 1 closes the channel,
  // so it is closed exactly once.
  for (int i = 0; i < 8; ++i) ts.emplace_back([&] { c.Close(); });
  for (auto& t : ts) t.join();
  EXPECT_TRUE(c.IsClosed());
  EXPECT_TRUE(c.Ch()->closed());
  EXPECT_EQ(c.Name(), "restartActive2");
}

// ---- the connection ----------------------------------------------------------------

TEST(DialUnix, RefusesWhatItCannotReach) {
  TempDir dir;
  // A path longer than 107 bytes is refused before any connect, with its length in the text.
  const std::string tooLong = dir.path() + "/" + std::string(120, 'x');
  auto [c1, err1] = DialUnix(tooLong, nullptr);
  ASSERT_TRUE(err1);
  EXPECT_EQ(err1.String(), "dial unix " + tooLong + ": unix socket path of " + std::to_string(tooLong.size()) +
                               " bytes does not fit a socket address (at most 107): " + tooLong);
  auto [c2, err2] = DialUnix(dir.path() + "/absent", nullptr);
  ASSERT_TRUE(err2);
  EXPECT_EQ(err2.String(), "dial unix " + dir.path() + "/absent: connect: no such file or directory");
  // A path of exactly 107 bytes fits.
  std::string fits = dir.path() + "/";
  // Pads to exactly 107 bytes; for example, a 20-byte directory plus "/" gets 86 letters.
  fits += std::string(107 - fits.size(), 'y');
  TestListener listener(fits);
  ASSERT_TRUE(listener.ok());
  auto [c3, err3] = DialUnix(fits, nullptr);
  EXPECT_FALSE(err3) << err3.String();
}

TEST(DialUnix, DefaultPeerCheckTakesRootAndOurOwnUserOnly) {
  // ucred fields are pid, uid and gid in order: uid 0, our euid, and our euid plus 4242, which is
  // neither.
  ucred root{1, 0, 0};
  ucred self{1, ::geteuid(), 0};
  ucred other{77, ::geteuid() + 4242, 0};
  EXPECT_FALSE(DefaultPeerCheck(root));
  EXPECT_FALSE(DefaultPeerCheck(self));
  rt::Error err = DefaultPeerCheck(other);
  ASSERT_TRUE(err);
  EXPECT_NE(err.String().find("peer pid 77 runs as uid"), std::string::npos) << err.String();
}

TEST(Conn, ShutdownWakesABlockedReaderAndCanBeRepeated) {
  TempDir dir;
  TestListener listener(dir.path() + "/ipc");
  auto [conn, err] = DialUnix(dir.path() + "/ipc", nullptr);
  ASSERT_FALSE(err);
  PeerConn peer = listener.Accept();
  auto woke = rt::MakeChan<std::string>(1);
  // The peer sends nothing, so recv blocks until Shutdown; Read then returns ErrEOF, whose text is
  // "EOF".
  std::thread reader([conn = conn, woke] {
    uint8_t b[8];
    auto r = conn->Read(b, sizeof b);
    woke->send(r.err().String());
  });
  conn->Shutdown();
  conn->Shutdown();
  auto v = woke->recv_for(std::chrono::milliseconds(testutil::kWaitMs));
  reader.join();
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, "EOF");
  EXPECT_TRUE(conn->IsShutdown());
  // After shutdown, Write fails before sending, with the closed-connection text.
  rt::Error werr = conn->Write(std::vector<uint8_t>{1});
  ASSERT_TRUE(werr);
  EXPECT_NE(werr.String().find("use of closed network connection"), std::string::npos);
}

TEST(Conn, AWriteToAPeerThatStopsReadingTimesOut) {
  TempDir dir;
  TestListener listener(dir.path() + "/ipc");
  // A 20 ms write time-out. The peer never reads, so once the socket buffer fills a send waits
  // past the time-out; up to 64 writes of 1 MiB are tried.
  auto [conn, err] = DialUnix(dir.path() + "/ipc", nullptr, std::chrono::milliseconds(20));
  ASSERT_FALSE(err);
  PeerConn peer = listener.Accept();  // never reads
  std::vector<uint8_t> big(1 << 20, 0x55);
  rt::Error werr;
  for (int i = 0; i < 64 && !werr; ++i) werr = conn->Write(big);
  ASSERT_TRUE(werr);
  EXPECT_NE(werr.String().find("i/o timeout"), std::string::npos) << werr.String();
}

TEST(Conn, AWriteToAGonePeerIsAnErrorNotASignal) {
  TempDir dir;
  TestListener listener(dir.path() + "/ipc");
  auto [conn, err] = DialUnix(dir.path() + "/ipc", nullptr);
  ASSERT_FALSE(err);
  // The peer hangs up at once, so a later write fails with a broken pipe reported as an error, and
  // the test process keeps running.
  listener.Accept().Close();
  rt::Error werr;
  for (int i = 0; i < 8 && !werr; ++i) werr = conn->Write(std::vector<uint8_t>(4096, 1));
  ASSERT_TRUE(werr);
  EXPECT_NE(werr.String().find("broken pipe"), std::string::npos) << werr.String();
}

}  // namespace
}  // namespace qx::common

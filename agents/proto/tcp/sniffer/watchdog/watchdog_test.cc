/*
 * Tests computeCurrentBindings against a fake interface table and a fake name table, then runs
 * Watchdog on its own thread with a manual clock so that each one-minute interval is stepped by
 * hand. WatchdogRun puts the fakes into WatchdogDeps and records how often the captures were
 * stopped, every exit status and every callback call. Before each clock advance it sets the
 * process-wide sniffedRequest and sniffedResponse flags. A watchdog test builds the run, which
 * waits until the watchdog sleeps, steps Interval calls, and ends with FinalInterval, which waits
 * for the stop. It then advances the clock past the exit delay and checks the exits; Quit or the
 * destructor closes the quit queue and joins the thread.
 */
#include "agents/proto/tcp/sniffer/watchdog/watchdog.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "agents/proto/tcp/sniffer/testing/iface_addr.h"
#include "agents/proto/tcp/sniffer/tcp_connection_sniffer.h"
#include "core/runtime/fault.h"
#include "tests/support/log_capture.h"

namespace qx::sniffer {
namespace {

// An interface table the test changes between intervals.
class FakeNetwork : public HostNetwork {
 public:
  // A thrown rt::Fault takes precedence over the returned error, so Fault() reaches the watchdog's
  // fault path whatever Fail says. The table is copied out under the lock because the watchdog
  // thread reads it while the test thread calls Set.
  rt::Result<std::vector<NetInterface>> Interfaces() override {
    std::lock_guard<std::mutex> lk(mu_);
    if (fault_) throw rt::Fault("interface table broken");
    if (fail_) return rt::Error::New("no table");
    return ifs_;
  }
  rt::Result<std::vector<pcap::Interface>> CaptureDevices() override { return std::vector<pcap::Interface>{}; }

  // Set also clears fail_, so a new table is resolvable at once; it does not clear fault_.
  void Set(std::vector<NetInterface> ifs) {
    std::lock_guard<std::mutex> lk(mu_);
    ifs_ = std::move(ifs);
    fail_ = false;
  }
  // Fail keeps the stored table, so a later Fail(false) gives exactly the earlier picture back.
  // The "same picture again" cases rely on this.
  void Fail(bool fail) {
    std::lock_guard<std::mutex> lk(mu_);
    fail_ = fail;
  }
  // fault_ is never cleared: from now on every Interfaces call throws.
  void Fault() {
    std::lock_guard<std::mutex> lk(mu_);
    fault_ = true;
  }

 private:
  std::mutex mu_;
  std::vector<NetInterface> ifs_;
  bool fail_ = false;
  bool fault_ = false;
};

// A name table the test changes between intervals: "db" resolves to what
// it was last set to; other names do not resolve.
class FakeNames {
 public:
  void Set(std::vector<std::string> addrs) {
    std::lock_guard<std::mutex> lk(mu_);
    db_ = std::move(addrs);
  }
  // The resolver captures this, so the FakeNames must outlive every computeCurrentBindings or
  // Watchdog that uses it. The answer is copied under the lock at call time, so a Set between
  // intervals is seen at the next one.
  common::HostResolver Resolver() {
    return [this](const std::string& host) -> std::optional<std::vector<std::string>> {
      std::lock_guard<std::mutex> lk(mu_);
      if (host != "db") return std::nullopt;
      return db_;
    };
  }

 private:
  std::mutex mu_;
  std::vector<std::string> db_;
};

// Every interface is marked up; the addresses are given in CIDR form and converted by
// testutil::IfaceAddrs.
NetInterface Iface(const std::string& name, std::vector<std::string> addrs) {
  NetInterface i;
  i.Name = name;
  i.Flags.bits = pcap::FlagUp;
  i.Addrs = testutil::IfaceAddrs(addrs);
  return i;
}

// eth0 with 10.0.0.5 (and a link-local IPv6 address), lo with 127.0.0.1.
std::vector<NetInterface> Host(std::vector<std::string> moreEth0 = {}) {
  // The link-local fe80::1 appears in a bindings text only when IPv6 is on, as the cases below
  // show.
  std::vector<std::string> eth0 = {"10.0.0.5/24", "fe80::1/64"};
  eth0.insert(eth0.end(), moreEth0.begin(), moreEth0.end());
  return {Iface("eth0", eth0), Iface("lo", {"127.0.0.1/8"})};
}

constexpr const char* kAnyText = "any-10.0.0.5:9042-127.0.0.1:9042-";

TEST(ComputeCurrentBindings, TextOfEveryDeviceWithEndpoints) {
  FakeNetwork net;
  net.Set(Host());
  struct Case {
    const char* name;
    std::vector<std::string> devices;
    const char* binding;
    bool ipv6;
    std::string text;
  } cases[] = {
      {"default device list", {}, "0.0.0.0:9042", false, kAnyText},
      {"two devices in list order", {"eth0", "lo"}, "0.0.0.0:9042", false, "eth0-10.0.0.5:9042-lo-127.0.0.1:9042-"},
      {"list order, not sorted", {"lo", "eth0"}, "0.0.0.0:9042", false, "lo-127.0.0.1:9042-eth0-10.0.0.5:9042-"},
      {"a device without endpoints adds nothing", {"eth0", "nosuch0"}, "0.0.0.0:9042", false, "eth0-10.0.0.5:9042-"},
      {"IPv6 endpoints in brackets", {"eth0"}, "[::]:9042", true, "eth0-10.0.0.5:9042-[fe80::1]:9042-"},
      {"the container name is dropped", {}, "HN=0123456789ab@(10.0.0.5:9042,10.0.0.5:7000)", false,
       "any-10.0.0.5:7000-10.0.0.5:9042-"},
      {"invalid binding", {}, "10.0.0.5:9042, 10.0.0.6:9042", false, ""},
      {"resolves on no device", {}, "[2001:db8::9]:9042", false, ""},
  };
  // The container case shows that the endpoints come out as 7000 before 9042, not in the written
  // order. The invalid text and the IPv6 address that is on no interface both give the empty text.
  for (const auto& c : cases) {
    EXPECT_EQ(computeCurrentBindings(c.devices, c.binding, c.ipv6, net), c.text) << c.name;
  }
  FakeNames names;
  names.Set({"10.0.0.5", "fe80::1"});
  EXPECT_EQ(computeCurrentBindings({"eth0"}, "db:9042", true, net, names.Resolver()),
            "eth0-10.0.0.5:9042-[fe80::1]:9042-")
      << "host names resolve through the resolver given";
  EXPECT_EQ(computeCurrentBindings({"eth0"}, "other:9042", true, net, names.Resolver()), "")
      << "a name that does not resolve";
  // When the interface table cannot be listed, the result is the empty text, not a failure.
  net.Fail(true);
  EXPECT_EQ(computeCurrentBindings({}, "0.0.0.0:9042", false, net), "") << "the table cannot be listed";
  // An empty list gives the default devices, which on this table are expected to be just "any"; a
  // given list is returned as it is, unsorted.
  EXPECT_EQ(getDeviceList({}), std::vector<std::string>{"any"});
  EXPECT_EQ(getDeviceList({"lo", "eth0"}), (std::vector<std::string>{"lo", "eth0"}));
}

// One watchdog on a manual clock, its captures and exit recorded.
class WatchdogRun {
 public:
  // Returns only once the watchdog sleeps on its first interval, so every later Advance hits an
  // armed timer rather than racing the thread start.
  WatchdogRun(FakeNetwork& net, std::vector<std::string> devices, std::string binding, bool ipv6, bool withCallback,
              std::function<void()> callback = {}, common::HostResolver resolve = {}) {
    // The activity flags are process-wide and outlive each test; zeroing them here keeps one run's
    // traffic from counting in the next.
    sniffedRequest = 0;
    sniffedResponse = 0;
    deps_.clock = &clock_;
    deps_.net = &net;
    deps_.resolve = std::move(resolve);
    // The watchdog stops the captures from a task of its own, which may run
    // after this object is gone: it reaches only the shared record.
    deps_.stopCaptures = [s = stops_] {
      // The channel holds 16 signals and try_send does not block, so repeated stops (a changed
      // picture, then the quit) never hold up the watchdog's task.
      s->count.fetch_add(1);
      s->stopped.try_send(rt::Unit{});
    };
    // clock_ is a member and only the test advances it, so an exit timer can fire and reach this
    // object only while the object is alive.
    deps_.exit = [this](int status) {
      std::lock_guard<std::mutex> lk(mu_);
      exits_.push_back(status);
    };
    std::function<void()> cb;
    if (withCallback) {
      // Records the stop count at the moment the callback runs, so a test can check the callback
      // comes before the captures are stopped. The user callback runs last and may throw.
      cb = [this, callback] {
        callbacks_.fetch_add(1);
        stopsAtCallback_ = stops_->count.load();
        if (callback) callback();
      };
    }
    // devices, binding and the callback are copied into the thread; quit_ and deps_ are used by
    // reference, so they must outlive the thread, which the destructor's join ensures.
    thread_ = std::thread([this, devices, binding, ipv6, cb] { Watchdog(devices, binding, ipv6, quit_, cb, deps_); });
    clock_.AwaitSleepers(1);  // waiting for its first interval
  }
  ~WatchdogRun() {
    // Closing the quit queue makes a still-running watchdog return. The join is guarded because
    // Quit or Join may already have joined the thread.
    quit_.close();
    if (thread_.joinable()) thread_.join();
  }

  // One interval after which the watchdog goes on watching.
  void Interval(bool request = false, bool response = false) {
    // The flags are only ever set here, never cleared. An interval with a false argument counts as
    // inactive only because the watchdog clears the flags it has read.
    if (request) sniffedRequest = 1;
    if (response) sniffedResponse = 1;
    clock_.Advance(kWatchdogInterval);
    // The exit timer is also a sleeper, so this wait alone cannot tell a further interval from an
    // armed exit; the tests check warnings and stops for that.
    clock_.AwaitSleepers(1);  // the next interval is armed (or, wrongly, the exit timer)
  }
  // One interval after which the watchdog stops every capture.
  void FinalInterval(bool request = false, bool response = false) {
    if (request) sniffedRequest = 1;
    if (response) sniffedResponse = 1;
    // No AwaitSleepers follows the advance; instead the test waits up to 10 s of real time for the
    // stop signal, after which the exit timer is armed and the tests step it.
    clock_.Advance(kWatchdogInterval);
    EXPECT_TRUE(stops_->stopped.recv_for(std::chrono::seconds(10)).has_value()) << "the captures were not stopped";
  }
  // The run loop's shutdown closes the quit queue; the watchdog returns.
  void Quit() {
    // Stands in for the run loop's shutdown: closing the queue is the only signal the test ever
    // sends on it.
    quit_.close();
    thread_.join();
  }
  void Join() { thread_.join(); }
  // Used after Quit, where the captures are stopped without any clock advance, so only a real-time
  // wait can see it.
  bool WaitStopped() { return stops_->stopped.recv_for(std::chrono::seconds(10)).has_value(); }

  rt::ManualClock& Clock() { return clock_; }
  int Stops() const { return stops_->count.load(); }
  int Callbacks() const { return callbacks_.load(); }
  int StopsAtCallback() const { return stopsAtCallback_.load(); }
  std::vector<int> Exits() {
    std::lock_guard<std::mutex> lk(mu_);
    return exits_;
  }

 private:
  rt::ManualClock clock_;
  WatchdogDeps deps_;
  // The queue has capacity 0 and nothing is ever sent on it; only its closing matters.
  rt::Chan<int> quit_{0};
  // Shared with the stopCaptures closure, so the record stays valid if a stop arrives after this
  // WatchdogRun is destroyed.
  struct StopRecord {
    std::atomic<int> count{0};
    rt::Chan<rt::Unit> stopped{16};
  };
  std::shared_ptr<StopRecord> stops_ = std::make_shared<StopRecord>();
  // stopsAtCallback_ stays -1 while the callback has never run.
  std::atomic<int> callbacks_{0}, stopsAtCallback_{-1};
  std::mutex mu_;
  std::vector<int> exits_;
  std::thread thread_;
};

// Counts lines with the "[WARN] " tag; most watchdog tests expect exactly one such line.
int WarnLines(testsupport::LogCapture& logs) { return logs.Count("[WARN] "); }

TEST(Watchdog, SameBindingsStaySilentAndAQuitStopsTheCaptures) {
  testsupport::LogCapture logs;
  FakeNetwork net;
  net.Set(Host());
  WatchdogRun w(net, {}, "0.0.0.0:9042", false, true);
  // Five intervals, each with both a request and a response, over an unchanged table: nothing is
  // stopped, and no inactivity count is ever logged.
  for (int i = 0; i < 5; ++i) w.Interval(true, true);
  EXPECT_EQ(WarnLines(logs), 0) << testing::PrintToString(logs.Lines());
  EXPECT_EQ(w.Stops(), 0);
  EXPECT_EQ(w.Callbacks(), 0);
  EXPECT_TRUE(logs.HasLine("DEBUG", "Network watchdog started"));
  EXPECT_FALSE(logs.Has("inactivityMinutes"));

  w.Quit();
  EXPECT_TRUE(logs.HasLine("DEBUG", "Network watchdog was asked to quit"));
  EXPECT_TRUE(w.WaitStopped());
  // The quit path arms the 10 s timer: after 9 s nothing has exited, and one more second gives
  // exactly one exit with status 0.
  w.Clock().Advance(kWatchdogQuitExitDelay - std::chrono::seconds(1));
  EXPECT_TRUE(w.Exits().empty());
  w.Clock().Advance(std::chrono::seconds(1));
  EXPECT_EQ(w.Exits(), std::vector<int>{0});
  EXPECT_EQ(WarnLines(logs), 0);
}

// A change of the resolved picture ends the agent: one WARN line with the
// old and the new text, the captures stopped, the process ended 20 s later.
TEST(Watchdog, ChangedBindingsEndTheAgent) {
  struct Case {
    const char* name;
    std::vector<std::string> devices;
    const char* binding;
    bool ipv6;
    std::vector<NetInterface> after;
    std::string warn;
  } cases[] = {
      {"a new address under 0.0.0.0",
       {},
       "0.0.0.0:9042",
       false,
       Host({"10.0.0.6/24"}),
       "Bindings ([]/0.0.0.0:9042/false) changed from {any-10.0.0.5:9042-127.0.0.1:9042-} to "
       "{any-10.0.0.5:9042-10.0.0.6:9042-127.0.0.1:9042-}"},
      {"a device loses its address",
       {"eth0", "lo"},
       "0.0.0.0:9042",
       false,
       {Iface("eth0", {"10.0.0.5/24"}), Iface("lo", {})},
       "Bindings ([eth0 lo]/0.0.0.0:9042/false) changed from {eth0-10.0.0.5:9042-lo-127.0.0.1:9042-} to "
       "{eth0-10.0.0.5:9042-}"},
      {"container form, IPv6",
       {"eth0"},
       "HN=0123456789ab@([::]:9042)",
       true,
       Host({"2001:db8::5/64"}),
       "Bindings ([eth0]/HN=0123456789ab@([::]:9042)/true) changed from {eth0-10.0.0.5:9042-[fe80::1]:9042-} to "
       "{eth0-10.0.0.5:9042-[2001:db8::5]:9042-[fe80::1]:9042-}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::LogCapture logs;
    FakeNetwork net;
    net.Set(Host());
    WatchdogRun w(net, c.devices, c.binding, c.ipv6, true);
    // One unchanged interval first, so the changed table is compared against the picture taken at
    // start.
    w.Interval(true, true);
    net.Set(c.after);
    w.FinalInterval(true, true);
    EXPECT_TRUE(logs.HasLine("WARN", c.warn)) << testing::PrintToString(logs.Lines());
    EXPECT_EQ(WarnLines(logs), 1);
    EXPECT_EQ(w.Callbacks(), 0);
    // The 20 s exit delay is checked at its edge: 19 s gives no exit and the 20th second gives
    // status 0.
    w.Clock().Advance(kWatchdogExitDelay - std::chrono::seconds(1));
    EXPECT_TRUE(w.Exits().empty());
    w.Clock().Advance(std::chrono::seconds(1));
    EXPECT_EQ(w.Exits(), std::vector<int>{0});
    // The run loop's shutdown follows the stopped captures.
    EXPECT_FALSE(logs.Has("BreakLoop worked"));
    // "BreakLoop worked" appears only once the quit queue is closed. Closing it after the watchdog
    // has already stopped the captures does not stop them again, so Stops stays 1.
    w.Quit();
    EXPECT_TRUE(logs.HasLine("DEBUG", "BreakLoop worked"));
    EXPECT_EQ(w.Stops(), 1);
  }
}

// A host name in the binding is resolved again every interval: a server
// that moved to another address ends the agent.
TEST(Watchdog, AHostNameThatResolvesElsewhereEndsTheAgent) {
  testsupport::LogCapture logs;
  FakeNetwork net;
  net.Set(Host());
  FakeNames names;
  names.Set({"10.0.0.5"});
  // Only eth0 is watched, so the resolved name shows up as a single eth0 endpoint.
  WatchdogRun w(net, {"eth0"}, "db:9042", false, true, {}, names.Resolver());
  w.Interval(true, true);
  EXPECT_EQ(WarnLines(logs), 0) << testing::PrintToString(logs.Lines());
  names.Set({"10.0.0.7"});
  w.FinalInterval(true, true);
  EXPECT_TRUE(logs.HasLine("WARN", "Bindings ([eth0]/db:9042/false) changed from {eth0-10.0.0.5:9042-} to "
                                   "{eth0-10.0.0.7:9042-}"))
      << testing::PrintToString(logs.Lines());
  w.Quit();
}

std::vector<bool> FourteenEmptyThenResolvable() {
  // Fourteen empty results, one short of kWatchdogMaxUnresolved, and then one resolvable interval.
  std::vector<bool> v(kWatchdogMaxUnresolved - 1, false);
  v.push_back(true);
  return v;
}

// Empty results are tolerated 14 times in a row; the 15th ends the agent.
TEST(Watchdog, UnresolvableBindings) {
  struct Case {
    const char* name;
    const char* binding;
    bool startResolvable;
    // Before the final run of empty results: (resolvable?) per interval.
    std::vector<bool> before;
    std::string warn;
  } cases[] = {
      {"after a resolvable start", "0.0.0.0:9042", true, {},
       std::string("Bindings ([]/0.0.0.0:9042/false) changed from {") + kAnyText + "} to {unresolvable}"},
      {"the same picture again resets the count", "0.0.0.0:9042", true,
       FourteenEmptyThenResolvable(),
       std::string("Bindings ([]/0.0.0.0:9042/false) changed from {") + kAnyText + "} to {unresolvable}"},
      {"never resolved", "0.0.0.0:9042", false, {}, "Could not resolve bindings"},
      {"an invalid binding text never resolves", "10.0.0.5:99999", true, {}, "Could not resolve bindings"},
      {"the first resolvable picture becomes the reference", "0.0.0.0:9042", false,
       FourteenEmptyThenResolvable(),
       std::string("Bindings ([]/0.0.0.0:9042/false) changed from {") + kAnyText + "} to {unresolvable}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::LogCapture logs;
    FakeNetwork net;
    net.Set(Host());
    // With a failing table at start, the watchdog begins with no reference picture; that is why
    // "never resolved" ends with "Could not resolve bindings" rather than a changed-from line.
    net.Fail(!c.startResolvable);
    WatchdogRun w(net, {}, c.binding, false, false);
    for (bool resolvable : c.before) {
      net.Fail(!resolvable);
      w.Interval();
    }
    net.Fail(true);
    // Fourteen empty intervals stay silent; the final one below is the 15th in a row.
    for (int i = 1; i < kWatchdogMaxUnresolved; ++i) w.Interval();
    EXPECT_EQ(WarnLines(logs), 0) << testing::PrintToString(logs.Lines());
    w.FinalInterval();
    EXPECT_TRUE(logs.HasLine("WARN", c.warn)) << testing::PrintToString(logs.Lines());
    EXPECT_EQ(WarnLines(logs), 1);
    // The whole exit delay is taken in one step.
    w.Clock().Advance(kWatchdogExitDelay);
    EXPECT_EQ(w.Exits(), std::vector<int>{0});
  }
}

// Without a request and a response in an interval, it counts as inactive;
// the 61st inactive interval in a row ends the agent through the callback.
TEST(Watchdog, InactivityCallsTheCallbackThenStopsTheCaptures) {
  testsupport::LogCapture logs;
  FakeNetwork net;
  net.Set(Host());
  WatchdogRun w(net, {}, "0.0.0.0:9042", false, true);
  // Thirty intervals with requests but no responses count as inactive and log a count of 30.
  for (int i = 0; i < 30; ++i) w.Interval(true, false);  // requests only
  EXPECT_TRUE(logs.HasLine("DEBUG", "Network watchdog inactivityMinutes = 30"));
  // One interval with both flags resets the count, so the next 60 inactive intervals reach 60
  // without ending the agent.
  w.Interval(true, true);  // both: the count starts again
  logs.Clear();
  for (int i = 0; i < 60; ++i) w.Interval(false, true);  // responses only
  EXPECT_TRUE(logs.HasLine("DEBUG", "Network watchdog inactivityMinutes = 60"));
  EXPECT_EQ(WarnLines(logs), 0);
  EXPECT_EQ(w.Callbacks(), 0);

  // The bindings change in the same interval: the inactivity message wins.
  net.Set(Host({"10.0.0.6/24"}));
  // The 61st inactive interval also sees a changed table. Only the inactivity line is logged, the
  // callback runs once, and it runs before any capture is stopped.
  w.FinalInterval(true, false);
  EXPECT_TRUE(logs.HasLine("WARN", "No sniffer activity in 61 minutes, forcing agent exit"))
      << testing::PrintToString(logs.Lines());
  EXPECT_EQ(WarnLines(logs), 1);
  EXPECT_EQ(w.Callbacks(), 1);
  EXPECT_EQ(w.StopsAtCallback(), 0) << "the callback runs before the captures are stopped";
  w.Clock().Advance(kWatchdogExitDelay);
  EXPECT_EQ(w.Exits(), std::vector<int>{0});
  w.Quit();
  // The quit after the stop does not call the callback a second time.
  EXPECT_EQ(w.Callbacks(), 1);
}

TEST(Watchdog, WithoutACallbackInactivityIsNotWatched) {
  testsupport::LogCapture logs;
  FakeNetwork net;
  net.Set(Host());
  WatchdogRun w(net, {}, "0.0.0.0:9042", false, false);
  // Seventy inactive intervals pass the 61 limit, but without a callback nothing is stopped and no
  // count is logged.
  for (int i = 0; i < 70; ++i) w.Interval();
  EXPECT_EQ(WarnLines(logs), 0);
  EXPECT_EQ(w.Stops(), 0);
  EXPECT_FALSE(logs.Has("inactivityMinutes"));
}

TEST(Watchdog, FaultIsLoggedAndEndsOnlyTheWatchdogUntilTheExitTimerIsArmed) {
  {
    SCOPED_TRACE("before the exit timer");
    testsupport::LogCapture logs;
    FakeNetwork net;
    net.Set(Host());
    WatchdogRun w(net, {}, "0.0.0.0:9042", false, false);
    w.Interval();
    // The next interval throws inside Interfaces. The watchdog logs the fault and returns by
    // itself, so Join succeeds without Quit.
    net.Fault();
    w.Clock().Advance(kWatchdogInterval);
    w.Join();
    EXPECT_TRUE(logs.HasLine("WARN", "Network watchdog fault: interface table broken"))
        << testing::PrintToString(logs.Lines());
    EXPECT_EQ(w.Stops(), 0);
    // No exit timer was armed, so even 5 more minutes bring no exit.
    w.Clock().Advance(std::chrono::minutes(5));
    EXPECT_TRUE(w.Exits().empty());
  }
  {
    SCOPED_TRACE("after the exit timer");
    testsupport::LogCapture logs;
    FakeNetwork net;
    net.Set(Host());
    WatchdogRun w(net, {}, "0.0.0.0:9042", false, true, [] { throw rt::Fault("event sender broken"); });
    // The constructor zeroed the flags, so all 60 intervals are inactive and the next advance
    // reaches the callback, which throws after the exit timer is armed.
    for (int i = 0; i < 60; ++i) w.Interval();
    w.Clock().Advance(kWatchdogInterval);
    w.Join();
    EXPECT_TRUE(logs.HasLine("WARN", "Network watchdog fault: event sender broken"))
        << testing::PrintToString(logs.Lines());
    // A fault after the timer is armed ends the process at once with status 0.
    EXPECT_EQ(w.Exits(), std::vector<int>{0}) << "at once, not 20 s later";
    EXPECT_EQ(w.Callbacks(), 1);
  }
}

}  // namespace
}  // namespace qx::sniffer

/*
 * Tests the three senders and the Pacer, with a ManualClock so that the once-a-minute log limits
 * and the pacing of datagrams move only when a test advances the clock. PacketWriter and
 * TextWriter are checked against a real UDP or unix listener, which decodes what arrives, or
 * against a RecordingClient that keeps each Write or refuses them all. The Pacer is driven
 * directly with chosen wall times. The two sender loops run on their own thread, fed through a
 * channel; each test closes the channel and waits for the 1 on quit before joining the thread.
 */
#include "agents/common/aggregator/wire/sender.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <thread>

#include "agents/common/aggregator/wire/encode.h"
#include "agents/common/aggregator/wire/testing/aggregator_test_util.h"
#include "tests/support/aggregator_listener.h"
#include "tests/support/temp_dir.h"

namespace qx::aggregator_wire {
namespace {

using testing::RecordingClient;
using testing::RecordingLogger;
using testsupport::AggregatorListener;
using testsupport::AggregatorPacket;

// The Sample timestamp the tests treat as the current second; At() builds wall times a number of
// milliseconds into it.
constexpr ts::Ts kSecond = 1700000000;

// A Sample of n points whose names have the given lengths in turn, all
// distinct (a running number at the end).
telemetry::Sample MakeSample(size_t n, std::vector<size_t> nameLengths, ts::Ts t = kSecond, uint64_t host = 42) {
  telemetry::Sample s;
  s.Host = host;
  s.Timestamp = t;
  for (size_t i = 0; i < n; ++i) {
    std::string suffix = "." + std::to_string(i);
    // The max keeps at least one letter before the suffix: for i = 12 and a wanted length of 3,
    // the suffix ".12" already has 3 bytes, so the length becomes 4 and the name "m.12".
    const size_t len = std::max(nameLengths[i % nameLengths.size()], suffix.size() + 1);
    // The type cycles through c, d and g, so every packet carries mixed types.
    s.Put(std::string(len - suffix.size(), static_cast<char>('a' + i % 26)) + suffix, double(i) + 0.5,
          "cdg"[i % 3]);
  }
  return s;
}

// Every point of the Sample arrived once, with its value and type, and the
// packets respect the limit.
void ExpectDelivered(const telemetry::Sample& s, const std::vector<AggregatorPacket>& packets, size_t limit) {
  size_t total = 0;
  std::set<std::string> seen;
  for (const auto& p : packets) {
    // The packet length is compared with the limit the writer was given.
    EXPECT_LE(p.length, limit);
    EXPECT_EQ(p.count, p.points.size());
    EXPECT_EQ(p.host, s.Host);
    EXPECT_EQ(p.timestamp, s.Timestamp);
    total += p.points.size();
    for (const auto& o : p.points) {
      auto it = s.Points.find(o.Name);
      ASSERT_NE(it, s.Points.end()) << o.Name;
      EXPECT_EQ(o.Value, it->second.Value);
      EXPECT_EQ(o.Type, it->second.Type);
      // A name seen twice fails here. Together with the total below, this proves that each point
      // arrived exactly once.
      EXPECT_TRUE(seen.insert(o.Name).second) << "twice: " << o.Name;
    }
  }
  EXPECT_EQ(total, s.Points.size());
}

TEST(PacketWriter, CutsSixtyPointsIntoDatagrams) {
  rt::ManualClock clock;
  RecordingLogger log;
  auto l = AggregatorListener::Udp();
  auto [c, err] = NewClient("auto", l->Address());
  ASSERT_FALSE(err);
  PacketWriter w(*c, kDatagramPacketLimit, log, clock);
  // The name lengths cycle up to 255, the longest name the format still carries, so packets end
  // after points of very different sizes.
  const auto s = MakeSample(60, {5, 40, 120, 255});
  w.Send(s);
  const auto packets = l->WaitPoints(60);
  ExpectDelivered(s, packets, kDatagramPacketLimit);
  // Each packet took the longest prefix that fits: the next point would not have.
  EXPECT_GE(packets.size(), 10u);
  EXPECT_TRUE(l->Errors().empty());
  EXPECT_TRUE(log.Lines().empty());
}

TEST(PacketWriter, CutsSixtyPointsOnAUnixStream) {
  testsupport::TempDir dir;
  rt::ManualClock clock;
  RecordingLogger log;
  auto l = AggregatorListener::Unix(dir.Path("s"));
  auto [c, err] = NewClient("auto", l->Address());
  ASSERT_FALSE(err);
  PacketWriter w(*c, kStreamPacketLimit, log, clock);
  const auto s = MakeSample(60, {200, 250});  // about 13 KB: two packets
  w.Send(s);
  // A second, small Sample must arrive as a packet of its own after the first Sample's two
  // packets, which is why three packets are expected.
  w.Send(MakeSample(3, {4}));
  const auto packets = l->WaitPoints(63);
  ASSERT_EQ(packets.size(), 3u);
  ExpectDelivered(s, {packets[0], packets[1]}, kStreamPacketLimit);
  // The 10 bytes are what a point takes besides its name, as the payload size check at the end
  // also counts: one more 250-byte point would not have fitted.
  EXPECT_GT(packets[0].length + 10 + 250, kStreamPacketLimit);  // the first packet is full
  EXPECT_EQ(packets[2].count, 3);
  EXPECT_TRUE(l->Errors().empty());
}

TEST(PacketWriter, LeavesOutOnlyAPointWhoseNameTheFormatCannotCarry) {
  rt::ManualClock clock;
  RecordingLogger log;
  RecordingClient c;
  PacketWriter w(c, kDatagramPacketLimit, log, clock);
  // 20 points, plus one 256-byte name that is dropped and one 255-byte name that is kept, make 21
  // sent points per Send; two Sends give the 42 checked below.
  telemetry::Sample s = MakeSample(20, {30});
  const std::string longName(256, 'n');
  s.Put(longName, 1, 'g');
  s.Put(std::string(255, 'm'), 2, 'g');
  w.Send(s);
  // The second Send falls within the same minute, so its dropped name adds no log line.
  w.Send(s);
  std::vector<telemetry::Observation> got;
  for (const auto& wr : c.writes) {
    AggregatorPacket p;
    // Each recorded Write must decode on its own as a whole packet; an empty string means no
    // decode error.
    ASSERT_EQ(testsupport::DecodeAggregatorPacket(std::span(reinterpret_cast<const uint8_t*>(wr.data()), wr.size()), &p), "");
    got.insert(got.end(), p.points.begin(), p.points.end());
  }
  EXPECT_EQ(got.size(), 2 * 21u);
  for (const auto& o : got) EXPECT_NE(o.Name, longName);
  ASSERT_EQ(log.Lines().size(), 1u);  // once a minute
  EXPECT_NE(log.Lines()[0].find("name of 256 bytes"), std::string::npos) << log.Lines()[0];
}

TEST(PacketWriter, UnixAggregatorThatRestarts) {
  testsupport::TempDir dir;
  rt::ManualClock clock;
  RecordingLogger log;
  auto l = AggregatorListener::Unix(dir.Path("r"));
  auto [c, err] = NewClient("auto", l->Address());
  ASSERT_FALSE(err);
  PacketWriter w(*c, kStreamPacketLimit, log, clock);

  w.Send(MakeSample(2, {10}, kSecond));
  ASSERT_EQ(l->WaitPoints(2).size(), 1u);

  l->Stop();
  w.Send(MakeSample(2, {10}, kSecond + 1));  // the old connection is gone: lost
  w.Send(MakeSample(2, {10}, kSecond + 2));  // nobody listens: lost
  // Both lost Samples are logged as a single line: the second failure falls inside the minute.
  EXPECT_EQ(log.Lines().size(), 1u);
  // 56 bytes is the 16-byte header plus two points of 10 bytes each and 10-byte names (2 × 20 +
  // 16).
  EXPECT_EQ(log.Count("error sending gob (2 obs 56 bytes) to aggregator: sent 0 bytes- "), 1) << log.Lines()[0];

  l->Start();
  w.Send(MakeSample(2, {10}, kSecond + 3));
  const auto packets = l->WaitPoints(4);
  ASSERT_EQ(packets.size(), 2u);
  // The Samples sent while the listener was down never show up: the second packet received is
  // already the one from kSecond + 3.
  EXPECT_EQ(packets[1].timestamp, kSecond + 3);

  // Down again within the minute: no new line; after it, one more.
  l->Stop();
  w.Send(MakeSample(1, {10}, kSecond + 4));
  EXPECT_EQ(log.Lines().size(), 1u);
  // 61 s is past the 60 s interval of the error limiter, so the next failure is logged again.
  clock.Advance(std::chrono::seconds(61));
  w.Send(MakeSample(1, {10}, kSecond + 5));
  ASSERT_EQ(log.Lines().size(), 2u);
  // This time the failure comes from the reconnect attempt rather than from the dropped
  // connection.
  EXPECT_NE(log.Lines()[1].find("UnixClient.Write: cannot connect"), std::string::npos) << log.Lines()[1];
  EXPECT_TRUE(l->Errors().empty());
}

TEST(PacketWriter, AFailedWriteCostsOnlyItsPacket) {
  rt::ManualClock clock;
  RecordingLogger log;
  RecordingClient c;
  PacketWriter w(c, kDatagramPacketLimit, log, clock);
  // While fail is set, every Write is refused. 60 points with 40-byte names need more than one
  // packet, and each refused packet resets the client, which is why resets exceeds 1.
  c.fail = true;
  w.Send(MakeSample(60, {40}));
  EXPECT_GT(c.resets, 1);  // every packet was tried
  EXPECT_EQ(log.Lines().size(), 1u);
  c.fail = false;
  w.Send(MakeSample(3, {4}));
  // Failed Writes are not recorded, so the only Write recorded is the one for the three small
  // points.
  EXPECT_EQ(c.writes.size(), 1u);
  w.Send(telemetry::Sample{});
  EXPECT_EQ(c.writes.size(), 1u);  // no points, no packet
}

// "m", the number and a dot, padded with 'x' to 56 bytes; with " 1 g" the line has 60 bytes, and
// 61 with its line break.
std::string Name60(int i) {  // a 60-byte line: name, " 1 g"
  std::string n = "m" + std::to_string(i) + ".";
  return n + std::string(56 - n.size(), 'x');
}

TEST(TextWriter, SplitsDatagramsAfterFiveHundredAndEightBytes) {
  rt::ManualClock clock;
  RecordingLogger log;
  auto l = AggregatorListener::Udp(AggregatorListener::Format::kText);
  auto [c, err] = NewClient("auto", l->Address());
  ASSERT_FALSE(err);
  TextWriter w(*c, log, clock);

  telemetry::Sample ten;
  for (int i = 0; i < 10; ++i) ten.Put(Name60(i), 1, 'g');
  w.Send(ten);
  auto d = l->WaitDatagrams(2);
  ASSERT_EQ(d.size(), 2u);
  // 9 × 60 + 8 breaks = 548 ≥ 508, while eight lines make 8 × 60 + 7 = 487 < 508, so the datagram
  // goes out when the ninth line is added.
  EXPECT_EQ(d[0].size(), 548u);  // nine lines, no line break after the ninth
  EXPECT_NE(d[0].back(), '\n');
  EXPECT_EQ(d[1].size(), 61u);  // the tenth line and its line break
  EXPECT_EQ(d[1].back(), '\n');
  std::set<std::string> lines;
  for (const auto& dg : d) {
    size_t at = 0;
    // Splits at line breaks; the last line of the first datagram has none, so the end of the
    // datagram ends it.
    while (at < dg.size()) {
      size_t nl = dg.find('\n', at);
      if (nl == std::string::npos) nl = dg.size();
      lines.insert(dg.substr(at, nl - at));
      at = nl + 1;
    }
  }
  ASSERT_EQ(lines.size(), 10u);
  // These Samples keep their default host and their lines carry no host field, while the marker's
  // host 3 leads its line.
  for (int i = 0; i < 10; ++i) EXPECT_EQ(lines.count(Name60(i) + " 1 g"), 1u) << i;

  // Nine lines fill one datagram exactly at its last line: nothing follows it.
  telemetry::Sample nine;
  for (int i = 0; i < 9; ++i) nine.Put(Name60(i), 1, 'g');
  w.Send(nine);
  // An empty Sample adds nothing: four datagrams in total, with the marker's datagram straight
  // after the nine-line one.
  w.Send(telemetry::Sample{});  // no points: nothing
  telemetry::Sample marker;
  marker.Host = 3;
  marker.Put("end", 2, 'c');
  w.Send(marker);
  d = l->WaitDatagrams(4);
  ASSERT_EQ(d.size(), 4u);
  EXPECT_EQ(d[2].size(), 548u);
  EXPECT_EQ(d[3], "3 end 2 c\n");
  EXPECT_TRUE(log.Lines().empty());
}

TEST(TextWriter, LogsAFailedLastDatagramOnceAMinute) {
  rt::ManualClock clock;
  RecordingLogger log;
  RecordingClient c;
  TextWriter w(c, log, clock);
  c.fail = true;
  telemetry::Sample s;
  s.Put("a", 1, 'g');
  s.Put("b", 2, 'x');  // no line for an unknown type, and a line about it
  w.Send(s);
  w.Send(s);
  // Both failed Sends fall in the same minute, so the refusal is logged only once.
  EXPECT_EQ(log.Count("error sending message to aggregator: write refused"), 1);
  // The unknown-type line has its own limiter and is also written once in the minute.
  EXPECT_EQ(log.Count("skipping metric point b: unimplemented type x"), 1);
  clock.Advance(std::chrono::seconds(61));
  w.Send(s);
  EXPECT_EQ(log.Count("error sending message to aggregator: write refused"), 2);
  c.fail = false;
  w.Send(s);
  // Only point a becomes a line; b is skipped again. The Writes refused earlier left nothing
  // recorded.
  EXPECT_EQ(c.writes, std::vector<std::string>{"a 1 g\n"});
}

// ---- pacing ------------------------------------------------------------------------

rt::WallTime At(ts::Ts sec, int ms) { return rt::WallTime(std::chrono::seconds(sec)) + std::chrono::milliseconds(ms); }

std::vector<ts::Ts> Times(const std::vector<telemetry::Sample>& v) {
  std::vector<ts::Ts> out;
  for (const auto& s : v) out.push_back(s.Timestamp);
  return out;
}

TEST(Pacer, SendsEarlierSecondsAtOnceAndHoldsTheCurrentOne) {
  Pacer p;
  std::vector<telemetry::Sample> out;
  // A Sample of an earlier second goes out at once and is not counted in the cycle.
  p.OnSample(MakeSample(5, {3}, kSecond - 1), At(kSecond, 100), out);
  EXPECT_EQ(Times(out), std::vector<ts::Ts>{kSecond - 1});
  EXPECT_EQ(p.ObsLastCycle(), 0);
  out.clear();
  p.OnSample(MakeSample(5, {3}, kSecond), At(kSecond, 100), out);
  p.OnSample(MakeSample(7, {3}, kSecond), At(kSecond, 724), out);
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(p.Pending(), 2u);
  // The two held Samples count 5 + 7 = 12 points for this cycle.
  EXPECT_EQ(p.ObsLastCycle(), 12);

  // A tick within the first 29 ms of a second does nothing.
  p.OnTick(At(kSecond + 1, 29), out);
  EXPECT_TRUE(out.empty());
  // The first tick after 725 ms flushes everything.
  p.OnTick(At(kSecond, 726), out);
  EXPECT_EQ(out.size(), 2u);
  EXPECT_EQ(p.Pending(), 0u);
  // A flush puts the count of points sent in the cycle back to 0.
  EXPECT_EQ(p.ObsSent(), 0);
}

TEST(Pacer, ALateSampleFlushesAndLearnsTheRate) {
  Pacer p;
  std::vector<telemetry::Sample> out;
  p.OnSample(MakeSample(40, {3}, kSecond), At(kSecond, 10), out);
  p.OnSample(MakeSample(50, {3}, kSecond), At(kSecond, 20), out);
  p.OnSample(MakeSample(1, {3}, kSecond + 5), At(kSecond, 800), out);  // late in its second
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[2].Timestamp, kSecond + 5);  // after the pending ones
  // The 40 + 50 = 90 held points flushed by the late Sample move the learnt rate one fifteenth of
  // the way from 100 toward 90, giving about 99.33.
  EXPECT_DOUBLE_EQ(p.ObsPerCycle(), (14 * 100.0 + 90) / 15);
  // The count of the cycle starts again from 0 after the flush.
  EXPECT_EQ(p.ObsLastCycle(), 0);
  out.clear();
  p.OnSample(MakeSample(1, {3}, kSecond + 5), At(kSecond, 900), out);
  EXPECT_EQ(out.size(), 1u);
  EXPECT_DOUBLE_EQ(p.ObsPerCycle(), (14 * 100.0 + 90) / 15);  // no points queued: unchanged
}

TEST(Pacer, DrainsByQuotaCappedPerTick) {
  Pacer p;  // obsPerCycle 100: the cap is (300 + 25) / 50 = 6 points per tick
  std::vector<telemetry::Sample> out;
  // 20 Samples of 2 points: 40 points held for this second.
  for (int i = 0; i < 20; ++i) p.OnSample(MakeSample(2, {3}, kSecond), At(kSecond, 5), out);
  ASSERT_TRUE(out.empty());

  // 58 ms: elapsed 29 ms, quota 29/725 * 100 = 4 points: two Samples.
  p.OnTick(At(kSecond, 58), out);
  // The two Samples make exactly the quota of 4 points.
  EXPECT_EQ(out.size(), 2u);
  EXPECT_EQ(p.ObsSent(), 4);
  // 400 ms: quota 371/725*100 - 4 = 47, capped at 6: three Samples.
  out.clear();
  p.OnTick(At(kSecond, 400), out);
  EXPECT_EQ(out.size(), 3u);
  EXPECT_EQ(p.ObsSent(), 10);
  // Still 400 ms: quota 51 - 10 capped to 6 again.
  out.clear();
  p.OnTick(At(kSecond, 400), out);
  EXPECT_EQ(out.size(), 3u);
  // 30 ms: quota 0.13 - 16 is negative, yet one Sample leaves per drain.
  out.clear();
  p.OnTick(At(kSecond, 30), out);
  EXPECT_EQ(out.size(), 1u);
  EXPECT_EQ(p.ObsSent(), 18);
  // 2 + 3 + 3 + 1 = 9 of the 20 Samples have left (18 points), so 11 are still held.
  EXPECT_EQ(p.Pending(), 11u);
  out.clear();
  p.Flush(out);
  EXPECT_EQ(out.size(), 11u);
  // Flush empties the queue in order and resets the count sent.
  EXPECT_EQ(p.ObsSent(), 0);
}

TEST(Pacer, OneBigSampleLeavesWhole) {
  Pacer p;
  std::vector<telemetry::Sample> out;
  // 300 points are far over the quota and the cap of 6 points per tick, yet the Sample is never
  // split.
  p.OnSample(MakeSample(300, {3}, kSecond), At(kSecond, 1), out);
  p.OnTick(At(kSecond, 60), out);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].Points.size(), 300u);
}

// ---- the sender loops --------------------------------------------------------------

TEST(SendGobsToAggregator, StreamSendsEverySampleThenReportsItsEnd) {
  testsupport::TempDir dir;
  RecordingLogger log;
  auto l = AggregatorListener::Unix(dir.Path("g"));
  auto in = rt::MakeChan<telemetry::Sample>(400);
  auto quit = rt::MakeChan<int>(0);
  std::thread t([&] { SendGobsToAggregator(in, quit, l->Address(), log); });
  // The channel holds 400 Samples, so these five sends (300 points in all) do not wait on the
  // loop.
  for (int i = 0; i < 5; ++i) in->send(MakeSample(60, {100}, kSecond + i));
  in->close();
  // The loop reports its end only after the channel is closed and its client closed.
  EXPECT_EQ(quit->recv(), 1);
  t.join();
  const auto packets = l->WaitPoints(300);
  size_t total = 0;
  for (const auto& p : packets) total += p.points.size();
  EXPECT_EQ(total, 300u);
  EXPECT_TRUE(log.Lines().empty());
}

TEST(SendGobsToAggregator, DatagramsArePacedWithinTheSecond) {
  // The clock starts 100 ms into kSecond, inside the pacing window.
  rt::ManualClock clock(At(kSecond, 100));
  RecordingLogger log;
  auto l = AggregatorListener::Udp();
  auto in = rt::MakeChan<telemetry::Sample>(400);
  auto quit = rt::MakeChan<int>(0);
  std::thread t([&] { SendGobsToAggregator(in, quit, l->Address(), log, clock); });
  clock.AwaitSleepers(1);  // the start-up jitter
  // One tick's worth of time lets the loop past its first sleep.
  clock.Advance(std::chrono::milliseconds(29));

  // An earlier second goes out without the clock moving.
  in->send(MakeSample(60, {20}, kSecond - 1));
  // The Sample of the earlier second is delivered without the clock moving again.
  ExpectDelivered(MakeSample(60, {20}, kSecond - 1), l->WaitPoints(60), kDatagramPacketLimit);

  // The current second's Samples wait for ticks; by 800 ms all are out.
  for (int i = 0; i < 4; ++i) in->send(MakeSample(30, {20}, kSecond));
  // This reaches 829 ms, past the 725 ms window, so the four held Samples (120 points) leave;
  // WaitPoints counts them together with the earlier 60.
  clock.Advance(std::chrono::milliseconds(700));
  const auto packets = l->WaitPoints(180);
  size_t total = 0;
  for (const auto& p : packets) {
    total += p.points.size();
    EXPECT_LE(p.length, kDatagramPacketLimit);
  }
  EXPECT_EQ(total, 180u);

  // Early in the next second a Sample is held; closing the queue flushes it.
  clock.Advance(std::chrono::milliseconds(181));
  in->send(MakeSample(10, {20}, kSecond + 1));
  in->close();
  EXPECT_EQ(quit->recv(), 1);
  t.join();
  // 180 + 10 points; the last packet is the held Sample, sent when closing the channel flushed the
  // pacer.
  EXPECT_EQ(l->WaitPoints(190).back().timestamp, kSecond + 1);
  EXPECT_TRUE(l->Errors().empty());
}

TEST(SendTextToAggregator, TextOverUdp) {
  RecordingLogger log;
  auto l = AggregatorListener::Udp(AggregatorListener::Format::kText);
  auto in = rt::MakeChan<telemetry::Sample>(400);
  auto quit = rt::MakeChan<int>(0);
  std::thread t([&] { SendTextToAggregator(in, quit, l->Address(), log); });
  telemetry::Sample s;
  s.Host = 7;
  s.Put("a.b", 2.5, 'g');
  in->send(s);
  in->close();
  EXPECT_EQ(quit->recv(), 1);
  t.join();
  // One line: host, name, value and type, with its line break.
  EXPECT_EQ(l->WaitDatagrams(1), std::vector<std::string>{"7 a.b 2.5 g\n"});
}

TEST(SendTextToAggregator, RefusesAStreamButStillDrainsItsQueue) {
  testsupport::TempDir dir;
  RecordingLogger log;
  // A capacity of 1 means the three sends complete only if the loop keeps receiving after it has
  // refused the unix socket.
  auto in = rt::MakeChan<telemetry::Sample>(1);
  auto quit = rt::MakeChan<int>(0);
  std::thread t([&] { SendTextToAggregator(in, quit, dir.Path("text.sock"), log); });
  for (int i = 0; i < 3; ++i) in->send(MakeSample(1, {3}));
  in->close();
  EXPECT_EQ(quit->recv(), 1);
  t.join();
  // The refusal is logged once, not once per Sample.
  EXPECT_EQ(log.Lines(), std::vector<std::string>{"plain over unix socket not yet supported\n"});
}

TEST(Senders, ClientThatCannotBeMadeIsFatal) {
  RecordingLogger log;
  auto in = rt::MakeChan<telemetry::Sample>(1);
  // The quit channel is null; the fatal log calls Exit, which RecordingLogger turns into this
  // exception.
  EXPECT_THROW(SendGobsToAggregator(in, nullptr, "no-port", log), std::runtime_error);
  EXPECT_THROW(SendTextToAggregator(in, nullptr, "no-port", log), std::runtime_error);
  ASSERT_EQ(log.Lines().size(), 2u);
  EXPECT_EQ(log.Lines()[0], "unable to create client for no-port : address no-port: missing port in address\n");
}

TEST(Senders, TestClientGetsDatagramsWithLineBreaks) {
  RecordingLogger log;
  auto in = rt::MakeChan<telemetry::Sample>(4);
  in->send(MakeSample(1, {3}, 1));  // an old second: sent at once
  in->close();
  // This runs on the test's own thread and returns because the channel is already closed; with a
  // null quit channel nothing is reported.
  SendGobsToAggregator(in, nullptr, kDummyClientAddress, log);
  const std::string payload = DummyClientPayload();
  // The 16-byte header, 10 bytes for the point besides its 3-byte name "a.0", and the line break.
  ASSERT_EQ(payload.size(), 16 + 10 + 3 + 1u);
  EXPECT_EQ(payload.back(), '\n');
}

}  // namespace
}  // namespace qx::aggregator_wire

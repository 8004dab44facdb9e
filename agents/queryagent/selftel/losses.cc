/*
 * Reads the capture, decoder and agent counters into a LossReading in kLossKinds' order, adds each
 * device's kernel drops as DeviceDrops last stored them, and turns the difference between two
 * readings into one comma-separated phrase. Check compares a reading with that of the last WARN
 * line, and LogTotals compares with the reading taken at construction. One mutex guards the device
 * map and the warning state.
 */
#include "agents/queryagent/selftel/losses.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "agents/proto/tcp/sniffer/sniffer_counters.h"
#include "core/gofmt/gofmt.h"
#include "log/log.h"

namespace qx::queryagent {

namespace {

counters::Snapshot snapshotOf(const std::function<counters::Snapshot()>& read) {
  return read ? read() : counters::Snapshot();
}

// "1 frame lost to capture gaps", "3 packets dropped by the kernel on eth0
// (capture-buflen 8388608)".
std::string countOf(uint64_t n, const LossKind& kind, const std::string& device,
                    const std::map<std::string, std::string, std::less<>>& options) {
  // Only exactly 1 takes the singular; describe never passes 0.
  const std::string_view what = n == 1 ? kind.one : kind.many;
  std::string s = gofmt::Sprintf("%d ", n);
  // Only device kinds are used as a format with the device name; the others are appended as plain
  // text.
  s += device.empty() ? std::string(what) : gofmt::Sprintf(what, device);
  if (!kind.option.empty()) {
    auto it = options.find(kind.option);
    // The option's name is written even without a value in the settings, giving e.g. "(max-conn)".
    s += " (" + std::string(kind.option);
    if (it != options.end()) s += " " + it->second;
    s += ")";
  }
  return s;
}

// Saturating difference: a count that fell, e.g. 5 after 8, counts as 0 instead of wrapping.
uint64_t moved(uint64_t now, uint64_t from) { return now > from ? now - from : 0; }

}  // namespace

std::string LossPointName(const LossKind& kind) { return "host.status." + std::string(kind.name) + ".tput"; }

const std::vector<std::string>& LossPointNames() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> v;
    for (const LossKind& k : kLossKinds) v.push_back(LossPointName(k));
    return v;
  }();
  return names;
}

// start_ calls Read, which needs sources_, settings_ and mu_/devices_ already built, so it relies
// on their earlier declaration; warned_ begins at start_, so the first WARN covers everything
// since construction.
LossLedger::LossLedger(LossSources sources, Settings settings)
    : sources_([&sources] {
        if (!sources.capture) sources.capture = [] { return sniffer::Counters().Snapshot(); };
        return std::move(sources);
      }()),
      settings_(std::move(settings)),
      start_(Read()),
      warned_(start_),
      warnedAt_(settings_.clock->Now()) {}

LossReading LossLedger::Read() const {
  const counters::Snapshot capture = snapshotOf(sources_.capture);
  const counters::Snapshot decoder = snapshotOf(sources_.decoder);
  const counters::Snapshot agent = snapshotOf(sources_.agent);
  LossReading r;
  r.counts.reserve(kLossKinds.size());
  for (const LossKind& k : kLossKinds) {
    const counters::Snapshot& set = k.set == LossSet::kCapture ? capture : k.set == LossSet::kDecoder ? decoder : agent;
    r.counts.push_back(set.Get(k.name));
  }
  // The counters are read without the lock; only the device map copy is taken under it.
  std::lock_guard<std::mutex> lk(mu_);
  r.devices = devices_;
  return r;
}

void LossLedger::DeviceDrops(const std::string& device, uint64_t dropped, uint64_t ifDropped) {
  std::lock_guard<std::mutex> lk(mu_);
  devices_[device] = {dropped, ifDropped};
}

std::string LossLedger::describe(const LossReading& now, const LossReading& from) const {
  std::string s;
  auto add = [&s](std::string item) {
    if (!s.empty()) s += ", ";
    s += item;
  };
  for (const auto& [device, counts] : now.devices) {
    auto was = from.devices.find(device);
    for (size_t i = 0; i < kDeviceLossKinds.size(); ++i) {
      // A device missing from `from` counts from 0, so its whole total shows on its first
      // appearance.
      const uint64_t n = moved(counts[i], was == from.devices.end() ? 0 : was->second[i]);
      if (n > 0) add(countOf(n, kDeviceLossKinds[i], device, settings_.options));
    }
  }
  for (size_t i = 0; i < kLossKinds.size() && i < now.counts.size(); ++i) {
    const uint64_t n = moved(now.counts[i], i < from.counts.size() ? from.counts[i] : 0);
    if (n > 0) add(countOf(n, kLossKinds[i], "", settings_.options));
  }
  return s;
}

bool LossLedger::Check(rt::WallTime now, const LossReading& reading) {
  std::lock_guard<std::mutex> lk(mu_);
  // Before any line has been written the interval does not apply, so the first movement is
  // reported at once.
  if (warnedOnce_ && now - warnedAt_ < kLossWarnInterval) return false;
  const std::string what = describe(reading, warned_);
  // Nothing moved: warned_ and warnedAt_ stay, so later counts are still measured from the last
  // line.
  if (what.empty()) return false;
  // Whole seconds, at least one (a run shorter than a second has its line).
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - warnedAt_).count();
  // Rounded to the nearest second: 59600 ms gives 60, 200 ms gives 0 and is raised to 1.
  log::Warnf("Losses in the last %d s: %s", std::max<int64_t>(1, (ms + 500) / 1000), what);
  warned_ = reading;
  warnedAt_ = now;
  warnedOnce_ = true;
  return true;
}

void LossLedger::LogTotals() {
  // Read takes mu_ itself, so it must run before this function locks.
  const LossReading now = Read();
  std::lock_guard<std::mutex> lk(mu_);
  if (totalsLogged_) return;
  totalsLogged_ = true;
  const std::string what = describe(now, start_);
  log::Printf("Losses since start: %s", what.empty() ? "none" : what);
}

}  // namespace qx::queryagent

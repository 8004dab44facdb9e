// The cheapest possible read of a capture file, as the yardstick that the
// benchmarks set the agent's capture paths beside.
#pragma once

#include <cstdint>
#include <string>

namespace qx::testsupport {

// Reads the whole file with pcap_loop and a handler that only counts; the
// frame count, or -1 with *err set when the file cannot be opened.
int64_t BarePcapLoop(const std::string& path, std::string* err = nullptr);

// CPU seconds (user + system) of one bare read of the file on the calling
// thread, the median of `reads` reads: the reference a road's CPU per packet
// is a ratio to. -1 with *err set when the file cannot be opened.
double BarePcapCpuSeconds(const std::string& path, int reads = 5, std::string* err = nullptr);

// CPU seconds (user + system) used so far by the calling thread, and by the
// whole process (every thread, ended ones included). Precise, unlike
// getrusage's thread and process times, which advance in scheduler ticks.
double ThreadCpuSeconds();
double ProcessCpuSeconds();

}  // namespace qx::testsupport

// The cheapest possible read of a capture file, as the yardstick that the
// benchmarks set the agent's capture paths beside.
#pragma once

#include <cstdint>
#include <string>

namespace qx::testsupport {

// Reads the whole file with pcap_loop and a handler that only counts; the
// frame count, or -1 with *err set when the file cannot be opened.
int64_t BarePcapLoop(const std::string& path, std::string* err = nullptr);

}  // namespace qx::testsupport

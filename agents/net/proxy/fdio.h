// Descriptor ownership and reads and writes bounded by a deadline, for the
// dialers of this package. A peer that accepts and then stays silent costs at
// most the deadline, never a hung task.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>

#include "core/runtime/error.h"

namespace qx::proxy {

// Owns a descriptor and closes it unless released: every failure path of a
// dial closes what it opened.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

using Deadline = std::chrono::steady_clock::time_point;

// "i/o timeout": a read, write or connect that passed its deadline.
const rt::Error& ErrTimeout();
// "unexpected EOF": the peer closed after part of what was needed.
const rt::Error& ErrUnexpectedEOF();

// Writes all of data by the deadline (no SIGPIPE on a closed peer).
rt::Error WriteFull(int fd, std::span<const uint8_t> data, Deadline deadline);
// Reads exactly buf.size() bytes by the deadline: rt::ErrEOF() when the peer
// closed before the first byte, ErrUnexpectedEOF() when it closed later.
rt::Error ReadFull(int fd, std::span<uint8_t> buf, Deadline deadline);

}  // namespace qx::proxy

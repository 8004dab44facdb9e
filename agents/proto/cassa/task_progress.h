// How far in capture time the tasks that run connection handlers have got:
// with handlers on several tasks (the asynchronous capture modes), one task
// may run far ahead of another, so "now" in capture time is what the slowest
// task still working has reached.
#pragma once

#include "agents/proto/tcp/sniffer/reader/tcp_reader.h"

namespace qx::cassa::progress {

// The calling task handled a frame captured at t.
void Advance(sniffer::CaptureTime t);
// The calling task has nothing queued: it is caught up with the capture.
void Idle();
// The least capture time reached by a task that is still working, or, when
// every task is idle, the greatest reached by any; kZeroTime before any.
sniffer::CaptureTime Slowest();

}  // namespace qx::cassa::progress

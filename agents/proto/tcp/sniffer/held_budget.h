// The process's budget of stored segments: what the connections of every
// sniffer and task hold of messages not finished yet, the list of holders,
// oldest first, and the drops one task asks of another when the total goes
// beyond the budget. The connection's side of it (account, makeRoom,
// dropHeld, disown, adopted) is defined in held_budget.cc.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <vector>

#include "agents/proto/tcp/sniffer/conn_task.h"

namespace qx::sniffer {

// Most memory that the stored segments of all connections (messages not
// finished yet) may hold, across every sniffer and task. When a task's
// connection takes the total beyond it, the connections of the whole
// process that began holding first lose what they store, whichever task
// runs them, until the total is back within it; their handlers hear of it
// as of any dropped data. A legitimate connection holds a partial message
// only until its next segments arrive, while connections that keep the
// budget full have to keep holding: they pay, not those that happen to
// need room next. (To make a legitimate message the oldest, they would have
// to fill the whole budget anew while it is in flight; a largest-first rule
// would let many small holders cost a legitimate large message instead.)
//
// Only a connection's own task may touch its streams and handler: the task
// that needs room drops its own connections at once and asks the task of
// any other (DropsAsked), which drops them at its next step, between two
// batches of a connection worker or two reads of a capture task; a
// connection on its way to a worker is dropped by the worker as it takes
// it over. Nobody waits for that: meanwhile the total may stay beyond the
// budget, by at most kHeldAskedSlackBytes, and a task that finds it further
// beyond drops its own oldest connections too. So all connections together
// hold at most the budget and the slack, plus, per task, a segment and what
// it has not published.
inline constexpr size_t kHeldBudgetBytes = 32 << 20;
// How far beyond the budget the total may go while the drops asked of other
// tasks are pending: many times what a task stores while another works
// through a batch of its queue.
inline constexpr size_t kHeldAskedSlackBytes = kHeldBudgetBytes / 8;
// A task publishes the change of what its connections hold once it reaches
// this much, and all of it once they hold nothing: storing and consuming a
// message costs no update that tasks share.
inline constexpr size_t kHeldPublishBytes = 64 << 10;

// Memory the stored segments of all connections hold now, and the most they
// held since the process started (or since ResetHeldBytesPeak), as the
// calling task knows it.
size_t HeldBytes();
size_t HeldBytesPeak();
void ResetHeldBytesPeak();

// The drops of stored segments that other tasks asked of the calling task
// (see kHeldBudgetBytes). A task that stores segments answers them between
// two units of its work; telling whether there are any costs a load.
bool DropsAsked();
// Takes the connections whose drop was asked: each drops what it holds with
// dropAsked, on the calling task, unless it has left the task meanwhile.
std::vector<std::shared_ptr<ConnTask>> TakeDropsAsked();
// Answers them all (a fault of a handler propagates).
void DropAskedHolders();
// How a task that asks wakes the calling task: run on the asking task, it
// must not wait. None: the calling task answers at its next step anyway.
void SetDropAskedWake(std::function<void()> wake);

// A task that stores segments, as its holders name it (held_budget.cc).
struct HeldTask;

}  // namespace qx::sniffer

// The process's budget of stored segments: what the connections of every
// sniffer and task hold of messages not finished yet, the list of holders,
// oldest first, and the drops one task asks of another when the total goes
// beyond the budget. A connection takes part as a HeldHolder.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <vector>

namespace qx::sniffer {

class HeldHolder;
// A task that stores segments, as its holders name it (held_budget.cc).
struct HeldTask;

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
// it over. A capture task whose device is quiet has no next read until a
// frame arrives (libpcap waits without end on a quiet live device), so its
// connections keep what they hold until then; the bound below holds all
// the same, since the other tasks drop their own beyond the slack. A
// worker is woken (SetDropAskedWake). Nobody waits for any of that:
// meanwhile the total may stay beyond the budget, by at most
// kHeldAskedSlackBytes, and a task that finds it further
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
std::vector<std::shared_ptr<HeldHolder>> TakeDropsAsked();
// Answers them all (a fault of a handler propagates).
void DropAskedHolders();
// How a task that asks wakes the calling task: run on the asking task, it
// must not wait. None: the calling task answers at its next step anyway.
void SetDropAskedWake(std::function<void()> wake);

// One holder of stored segments: a connection, as the budget sees it. Only
// its own task counts what it holds (holdNow) and drops it; other tasks
// read its figures under the holders' lock and ask its task to drop.
class HeldHolder {
 public:
  // Memory it holds, as last counted.
  size_t heldBytes() const { return held_.load(std::memory_order_relaxed); }
  // Drops what it holds when another task asked for it and the holder is
  // still the calling task's; answers whether it did.
  bool dropAsked();

 protected:
  HeldHolder() = default;
  // Leaves the list of holders; what it held leaves the total.
  virtual ~HeldHolder();
  HeldHolder(const HeldHolder&) = delete;
  HeldHolder& operator=(const HeldHolder&) = delete;

  // Counts what it holds now into the process's figure and, when that went
  // beyond the budget, makes room (which may drop this holder and others of
  // the calling task). Called when a call from outside is done, never in
  // the middle of one.
  void holdNow(size_t bytes) {
    if (bytes != held_.load(std::memory_order_relaxed)) changeHeld(bytes);
  }
  // The holder's task changes: what it holds passes from the calling task's
  // figures to the published total, and no task may drop it until its new
  // task takes it over with adoptHeld, which answers whether a drop was
  // asked meanwhile (the new task then drops it).
  void disown();
  bool adoptHeld();
  // Publishes the calling task's figures at once (after a drop: the room is
  // there for every task).
  static void publishHeld();

 private:
  friend struct HeldTask;
  // Drops everything it holds, on its task (the budget needs room).
  virtual void dropHeld() = 0;
  // A reference to it that does not keep it alive, for the tasks that drop
  // or ask (taken when it first holds, on its task).
  virtual std::weak_ptr<HeldHolder> holderRef() = 0;

  // holdNow when what it holds changed.
  void changeHeld(size_t bytes);
  // Drops this task's oldest holders and asks the tasks of others, oldest
  // first, until what they hold covers the excess.
  static void makeRoom();
  // Joins or leaves the list of holders; under the list's lock.
  void linkHolder();
  void unlinkHolder();
  // Its drop is no longer pending; under the list's lock.
  void clearAsked();

  // What it holds, as counted in the process's figure (written by its task,
  // read by any under the list's lock). While it is not 0 the holder is on
  // the process's list of holders, in the order they began holding, with
  // the task that may drop what it holds (none while it passes to another
  // task, or once its task has ended), and what it held when its drop was
  // decided (0: none pending); all under that list's lock.
  std::atomic<size_t> held_{0};
  bool holding_ = false;
  HeldHolder* olderHolder_ = nullptr;
  HeldHolder* newerHolder_ = nullptr;
  HeldTask* holderTask_ = nullptr;
  size_t askedBytes_ = 0;
  std::weak_ptr<HeldHolder> self_;
};

}  // namespace qx::sniffer

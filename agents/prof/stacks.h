// The call stacks of other threads of this process, for the task profiles.
//
// A thread's stack is taken by interrupting it with a real-time signal
// (StackSignal()) whose handler records the return addresses; the threads are
// asked one at a time, each for at most a tenth of a second, so a thread that
// blocks the signal costs a short wait and is reported without a stack. The
// handler is installed on first use, and only while that signal still has its
// default disposition (otherwise no stack is taken).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace qx::prof {

// SIGRTMIN + 5.
int StackSignal();

struct Stack {
  bool taken = false;
  std::vector<uintptr_t> frames;  // innermost first: where the thread was interrupted
};

// Takes the stacks of the threads, in the given order, until `budget` is
// spent or `max_threads` stacks have been asked for; the threads left over
// are answered without a stack.
std::map<pid_t, Stack> TakeStacks(const std::vector<pid_t>& tids,
                                  std::chrono::milliseconds budget = std::chrono::seconds(2),
                                  size_t max_threads = 1000);

// One line per frame: the address, the symbol and offset when the dynamic
// symbol table names it, and the module with the offset in it (what addr2line
// needs for the rest).
std::vector<std::string> SymboliseFrames(const std::vector<uintptr_t>& frames);

}  // namespace qx::prof

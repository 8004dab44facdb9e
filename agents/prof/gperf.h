// CPU and heap profiles through gperftools (libprofiler, libtcmalloc).
//
// The CPU profiler samples the call stacks of the whole process 100 times a
// second of CPU time (SIGPROF) into a file; the heap profiler records every
// allocation while it runs and answers its profile as text, with no file.
// Heap profiles need tcmalloc as the process's allocator, which sanitizer
// builds cannot have: there HeapProfileAvailable() is false.
//
// One profile of each kind at a time for the whole process; the caller (the
// profiler task) serialises its own calls.
#pragma once

#include <string>

#include "core/runtime/error.h"

namespace qx::prof {

// Starts the CPU profiler writing to path (a new file is made there, owner
// read and write only, never through a link); fails when the profiler
// already runs (the environment variable CPUPROFILE, say) or the file cannot
// be made.
rt::Error StartCpuProfile(const std::string& path);
// Stops the CPU profiler; the profile is complete in its file afterwards.
void StopCpuProfile();

bool HeapProfileAvailable();
// Starts the heap profiler (unless it runs already) with every periodic dump
// switched off; `prefix` names the files gperftools would write, which it
// then never does.
rt::Error StartHeapProfile(const std::string& prefix);
// The heap profile since the start, in gperftools' text form.
rt::Result<std::string> HeapProfile();
// Stops the heap profiler if StartHeapProfile started it.
void StopHeapProfile();

}  // namespace qx::prof

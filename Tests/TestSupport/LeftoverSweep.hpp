#pragma once

// What a test starts ends with the test, however the test ends: its return, a signal (Ctrl-C, a
// runner's SIGTERM), or SIGKILL at ctest's time limit, which skips every destructor. A watcher
// process of the test's own (Helpers/TestSweeper.cpp), started with the first registration, waits
// for the test process to end and then ends every process registered here, or whose environment
// names a registered folder, and every process those started; then it removes the folders. A test
// that ends normally has ended all of it already, and the watcher finds nothing.

#include <sys/types.h>

#include <filesystem>

namespace CorvaneTesting {

// Every process whose environment names `folder` (or a path inside it), as each process started
// with the folder's home, data or runtime folders does, daemons and their children included, is ended
// when this process ends, and the folder is removed. A folder inside CORVANE_TEST_FOLDERS stays: the
// test command reads the sanitizer reports in it, then removes it.
void sweepWhenThisProcessEnds(const std::filesystem::path& folder);

// The same for one process that carries no such folder (its id and start time name it), and, when it
// leads a process group of its own, for every process in that group: what it started stays in its
// group, even after its own end and with a cleared environment.
void sweepProcessWhenThisProcessEnds(pid_t pid);

}  // namespace CorvaneTesting

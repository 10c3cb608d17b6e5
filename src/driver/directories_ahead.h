// The scan of the store run with directories taken ahead of the report.
//
// A mailbox's rewrite waits for the disk once, to flush its copy, and the disk serves the
// flushes of several writers together when they write in directories of their own. So up to
// `threads` threads each take a whole mailbox directory, in the list's order and at most
// `threads` directories from the one being reported, and scan it, every line and every
// change that cannot be undone held back in the directory's report (directory_report.h).
// The calling thread prints the reports one directory after the other and does in their
// places what was held back: the commits of rewritten mailboxes (metadata only: the copy is
// on the disk already), the steps that follow them, and the mailboxes a thread gave back
// because their turn had not come. So the report is the one a run on one thread prints, and
// the store ends as that run leaves it.
//
// A directory whose host directory is the same as that of an earlier directory still being
// scanned (one reached by two paths) is not begun before that one is done. At the third
// internal error, and when a stop signal asks the run to end (the signals wait while the
// scan runs, base/stop_signals.h), the threads are stopped after the mailbox in hand, every
// mailbox that waits for its commit is given back as it was, and the run ends as it would
// have: RunEnd is thrown on, or the waiting signal ends the program.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "filesys/file_info.h"

namespace boxmend::driver {

// BOXMEND_AHEAD: how many directories the scan takes at once (1: one after the other, as a
// run always did); kDefaultAhead when it is not set. nullopt for a value that is not a whole
// number from 1 to kMostAhead.
inline constexpr int kDefaultAhead = 1;
inline constexpr int kMostAhead = 64;
std::optional<int> AheadSetting();
// The variable's value as set (for the line that refuses it).
std::string AheadVariableValue();

// Scans directories 0 to count - 1 with threads threads (at least 2): scan(thread, index)
// scans one in the thread numbered thread (0 to threads - 1), its report the thread's
// DirectoryReport::Current(); identity(index) is the host directory's identity (nullopt when
// it cannot be told). The reports are played out on the calling thread, which counts the
// folder files into folder_files. Throws RunEnd as the playing out does, once the threads
// are stopped and what waited is given back.
void ScanAhead(std::size_t count, std::size_t threads,
               const std::function<void(std::size_t thread, std::size_t index)>& scan,
               const std::function<std::optional<filesys::FileIdentity>(std::size_t)>& identity,
               long& folder_files);

}  // namespace boxmend::driver

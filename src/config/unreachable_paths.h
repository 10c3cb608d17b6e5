// Paths of the configuration that lead nowhere on the host: a drive letter that no
// BOXMEND_DRIVE_<X> maps, a mailbox directory that does not exist or cannot be read (behind
// a link out of its drive, or without the right to read it). The report stays as the DOS
// program wrote it; whoever runs the program hears of them on standard error, and the
// journal keeps a record of each ("drive_unmapped", "directory_missing",
// "directory_unreadable").
#pragma once

#include <string>
#include <vector>

namespace boxmend::config {

enum class PathKind { kFile, kDirectory };

// One warning for each drive letter of paths that is not mapped, however many paths name
// it; with kDirectory, one more for each path on a mapped drive that does not exist or
// cannot be listed. named_in is the configuration file the paths come from.
void WarnOfUnreachablePaths(const std::vector<std::string>& paths, PathKind kind,
                            const std::string& named_in);

}  // namespace boxmend::config

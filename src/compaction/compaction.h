// Directory compaction: every mailbox directory rebuilt through a temporary directory.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace boxmend::compaction {

// True when the mail server's running marker TMP\TEMP000.$$$ lies beside the control file
// (the control file path less its last 8 characters, MAVO.CTL); false when it is not there or
// the path is too short to hold a directory.
bool ServerRunning(std::string_view control_file_path);

// The name under which a directory is parked while it is rebuilt: its extension (a "." among
// the last four characters of its own name) replaced by BAK, or by $$$ for a directory
// already named *.BAK.
std::string TemporaryDirectoryName(std::string_view source_directory);

// Whole seconds from a start taken as rounded seconds since midnight to the clock reading
// now_seconds, counting on into the next day when the clock passed midnight. Never negative.
std::int64_t ElapsedSeconds(double start_seconds, double now_seconds);

// Rebuilds one directory of the list: completes an earlier rebuild that was cut short, parks
// the directory under its temporary name, moves every entry back into a fresh directory of
// the old name (unlocking busy mailboxes) and reports the seconds it took. Refuses the
// current directory and any directory that holds it. Every refusal or failure has its line;
// no entry is replaced or lost, and what could not be moved back stays in the temporary
// directory for the next run.
void UnextendDirectory(std::string_view directory_entry);

// The phase: refuses while the server runs, else rebuilds every directory of the list. A
// DOS failure in one directory is reported as an internal error and the next one goes on.
void CompactDirectories();

}  // namespace boxmend::compaction

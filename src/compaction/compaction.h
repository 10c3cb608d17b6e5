// Directory compaction: every mailbox directory rebuilt through a temporary directory.
#pragma once

#include <string>
#include <string_view>

namespace boxmend::compaction {

// True when the mail server's running marker TMP\TEMP000.$$$ lies beside the control file.
bool ServerRunning(std::string_view control_file_path);
// The name under which a directory is parked while it is rebuilt (NAME.BAK, or NAME.$$$).
std::string TemporaryDirectoryName(std::string_view source_directory);
// Rebuilds one directory of the list.
void UnextendDirectory(std::string_view directory_entry);
// The phase: refuses while the server runs, else rebuilds every directory of the list.
void CompactDirectories();

}  // namespace boxmend::compaction

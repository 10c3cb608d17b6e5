// Shared by the fuzz targets: a scratch drive C: in a temporary directory, and the console
// kept quiet.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace boxmend::fuzzing {

// Maps a fresh temporary directory as drive C: and makes it the working directory (once
// per process); answers its host path.
const std::string& ScratchDrive();

// Writes bytes to a file below the scratch drive (relative host path), replacing it.
void WriteScratch(std::string_view relative, std::string_view bytes);
// The bytes of a file below the scratch drive; empty when it is missing.
std::string ReadScratch(std::string_view relative);
bool ScratchExists(std::string_view relative);
// Removes every file of a scratch directory (relative host path).
void ClearScratchDir(std::string_view relative);

// Sends console and standard error lines to buffers that are emptied on every call, and
// standard input away from any terminal.
void QuietConsole();

// Starts a case on the one mailbox POP/BOX.FLD: fresh run options with verbose and debug
// from bits 0x40 and 0x80 of mode, no internal errors counted, POP holding only the
// mailbox with these bytes, and a change journal (a file of its own) started, so that the
// journal's records of dropped messages and repaired lines see the same bytes.
void StartMailboxCase(std::uint8_t mode, std::string_view mailbox);

// Traps unless the mailbox ended as its folder file with no busy or backup companion left,
// and, when the step reported no change, byte for byte as before. Answers its bytes. Ends
// the case's journal first.
std::string CheckedMailbox(bool changed, std::string_view before);

}  // namespace boxmend::fuzzing

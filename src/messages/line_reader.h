// The line reader: hands a mailbox file out one line at a time, each line with its own line
// end, through a window that slides over the file in fixed chunks. One reader for the
// program; each user resets it before reading a file.
#pragma once

#include <cstddef>
#include <string>

#include "filesys/dos_file.h"

namespace boxmend::messages {

// The reader's fixed sizes; tests shrink them to put boundaries where they want them.
struct ReaderSizes {
  std::size_t refill = 4096;       // an ordinary refill, and the threshold that triggers it
  std::size_t first_fill = 12288;  // the first read of a large file; smaller files are read whole
  std::size_t warning = 65534;     // window size above which a refill warns
};

// Empties the reader (the debug line "Resetting bgetline buffers.") and sets its sizes.
void ResetReader(const ReaderSizes& sizes = {});

// The next line of file: up to and including its LF, NULs made blanks; a last line without
// LF gets one (its NULs kept). After the last line the file's end-of-file mark is set.
std::string bgetline(filesys::DosFile& file);

// True when the end-of-file mark of file is set (its position is past its length).
bool beof(filesys::DosFile& file);

}  // namespace boxmend::messages

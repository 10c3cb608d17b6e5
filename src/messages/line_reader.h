// The line reader: hands a mailbox file out one line at a time, each line with its own line
// end, through a window that slides over the file in fixed chunks. One reader for each
// thread of the program; each user resets it before reading a file. The window is bookkeeping over a
// larger buffer that the reader fills from the file in big reads, so a refill of the window
// rarely costs a call to the system; what the window holds, where the file's position
// stands after each line and every debug line are those of the fixed chunks, for every
// caller that does not take runs of lines past the window (Reach::kBuffer).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "filesys/dos_file.h"

namespace boxmend::messages {

// The reader's fixed sizes; tests shrink them to put boundaries where they want them.
// first_fill is at least refill.
struct ReaderSizes {
  std::size_t refill = 4096;       // an ordinary refill, and the threshold that triggers it
  std::size_t first_fill = 12288;  // the first read of a large file; smaller files are read whole
  std::size_t warning = 65534;     // window size above which a refill warns
  std::size_t read_ahead = 1 << 18;  // bytes taken from the file at once behind the window
};

// Empties the reader (the debug line "Resetting bgetline buffers.") and sets its sizes.
// The file's length is taken once per file after a reset: the file being read must not
// grow or shrink while it is read.
void ResetReader(const ReaderSizes& sizes = {});

// The next line of file: up to and including its LF, NULs made blanks; a last line without
// LF gets one (its NULs kept). Every line is answered whole, however long: a line longer
// than the window is read straight from the file into the answer, so it costs its own
// length once. After the last line the file's end-of-file mark is set (its position is one
// past its length). A call after that answers "\n" for a non-empty file, "" for an empty one.
// A failing read throws filesys::DosFailure.
std::string bgetline(filesys::DosFile& file);
// The same into line, reusing its memory (a long line replaces it by one of exactly its size).
void bgetline(filesys::DosFile& file, std::string& line);
// The same line as a view into the reader's own memory, so that nothing is copied: valid
// until the next call of the reader (bgetline, bgetline_view, ResetReader) and no longer.
std::string_view bgetline_view(filesys::DosFile& file);

// The lines that follow, handed out together for a caller that passes over most of them: a
// view of whole lines, each with its LF and its NULs made blanks, that the caller may take in
// part or whole with TakeLines. It holds the lines that bgetline would hand out one by one
// before it next moves the window, so taking them costs what reading them would have, debug
// lines included. Empty where the next line needs bgetline itself: one longer than the
// window, a last line without LF, or nothing left. Valid until the next call of the reader.
std::string_view BufferedLines(filesys::DosFile& file);
// BufferedLines for a caller that searches the lines anyway and finds their NULs on the same
// pass (FindSeparatorOrNul does): the same view, but its NULs may still stand in it. Before
// the caller reads the bytes of a line in any other way, and before it takes them, it
// hands each NUL of them to BlankNul.
std::string_view BufferedLinesWithNuls(filesys::DosFile& file);
// How far a view of BufferedLinesWithNuls reaches. kWindow: as bgetline would hand the lines
// out before it next moves the window, debug lines included. kBuffer: up to the last whole
// line that the reader holds from the file, a read's worth of them; taking such a view moves
// the window past them at once, without the debug lines of each move, so only a caller that
// shows no debug lines asks for it. The lines themselves are the same either way.
enum class Reach { kWindow, kBuffer };
std::string_view BufferedLinesWithNuls(filesys::DosFile& file, Reach reach);
// Makes a blank of the NUL at at in the view that BufferedLinesWithNuls just answered.
void BlankNul(std::size_t at);
// Hands out the first size bytes of the view that BufferedLines (or BufferedLinesWithNuls)
// just answered, as if each of their lines had been read with bgetline; size ends on a line
// end within that view.
void TakeLines(filesys::DosFile& file, std::size_t size);

// True when the end-of-file mark of file is set (its position is past its length).
bool beof(filesys::DosFile& file);

}  // namespace boxmend::messages

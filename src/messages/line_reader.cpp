#include "messages/line_reader.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "driver/console.h"

namespace boxmend::messages {
namespace {

// Passing over a long line needs a buffer of its own; what it passes over is not kept.
constexpr std::size_t kScanChunk = 65536;

struct ReaderState {
  ReaderSizes sizes;
  std::string window;          // a stretch of the file; its front has been handed out
  std::uint64_t consumed = 0;  // characters at the front of the window already handed out
  // The length of the file being read, taken once: the file does not change while it is
  // read, and asking the host for every line would cost a call per line.
  const filesys::DosFile* measured = nullptr;
  std::uint64_t length = 0;
  std::string scan;  // the long-line buffer, kept from one long line to the next
};

ReaderState reader;

std::uint64_t LengthOf(filesys::DosFile& file) {
  if (reader.measured != &file) {
    reader.length = file.Length();
    reader.measured = &file;
  }
  return reader.length;
}

// Reads up to count bytes into buffer; fewer only at the end of the file.
std::size_t ReadFully(filesys::DosFile& file, char* buffer, std::size_t count) {
  std::size_t total = 0;
  while (total < count) {
    std::size_t got = file.Read(buffer + total, count - total);
    if (got == 0) break;
    total += got;
  }
  return total;
}

// Appends up to count bytes of the file to the window.
std::size_t AppendFromFile(filesys::DosFile& file, std::size_t count) {
  std::size_t old_size = reader.window.size();
  reader.window.resize(old_size + count);
  std::size_t got = ReadFully(file, reader.window.data() + old_size, count);
  reader.window.resize(old_size + got);
  return got;
}

void BlanksForNuls(char* text, std::size_t size) {
  char* end = text + size;
  for (char* nul = text; (nul = static_cast<char*>(std::memchr(nul, '\0', end - nul))); ++nul) {
    *nul = ' ';
  }
}

void SetEndOfFile(filesys::DosFile& file, std::uint64_t length) { file.Seek(length + 1); }

std::size_t Clamped(std::uint64_t count, std::size_t limit) {
  return static_cast<std::size_t>(std::min<std::uint64_t>(count, limit));
}

// At most one read per call: the first fill, or a refill once a chunk's worth of the window
// has been handed out.
void FillWindow(filesys::DosFile& file, std::uint64_t length) {
  const ReaderSizes& sizes = reader.sizes;
  if (length < sizes.first_fill) {
    if (reader.window.empty()) {
      AppendFromFile(file, static_cast<std::size_t>(length));
      driver::DebugLine("Filling bgetline buffer for the first time with whole file (" +
                        driver::PlainNumber(static_cast<std::int64_t>(length)) + " bytes)");
    }
    return;
  }
  if (reader.window.empty() && reader.consumed == 0) {
    AppendFromFile(file, sizes.first_fill);
    driver::DebugLine("Filling bgetline buffer for the first time (" +
                      driver::PlainNumber(static_cast<std::int64_t>(sizes.first_fill)) +
                      " bytes)");
    return;
  }
  if (reader.consumed <= sizes.refill) return;
  std::uint64_t position = file.Position();
  if (position >= length) return;
  // Only characters already handed out are dropped from the front, and the consumed count
  // goes down by exactly as many, so the next line still starts where it did.
  if (position + sizes.refill > length) {
    auto rest = static_cast<std::size_t>(length - position);
    driver::DebugLine("Adding" + driver::NumberText(static_cast<std::int64_t>(rest)) +
                      " bytes to buffer from file.");
    std::size_t dropped = rest - 1;
    reader.window.erase(0, dropped);
    reader.consumed -= dropped;
    AppendFromFile(file, rest);
    driver::DebugLine("Filling bgetline buffer for the last time (" +
                      driver::PlainNumber(static_cast<std::int64_t>(rest)) + " bytes)");
    return;
  }
  std::size_t kept = reader.window.size();
  reader.window.erase(0, sizes.refill);
  std::size_t got = AppendFromFile(file, sizes.refill);
  if (got + kept - (sizes.refill - 1) > sizes.warning) {
    driver::DebugLine("Warning: disk I/O buffer size appears to be growing too large!");
  }
  reader.consumed -= sizes.refill;
}

// A line that does not end inside the window: find its end in the file first, then read it
// straight into an answer of exactly its size, so that even a line of many megabytes is
// held once. The window then starts again behind the line.
void LongLine(filesys::DosFile& file, std::uint64_t length, std::string& line) {
  std::size_t unread = reader.window.size() - Clamped(reader.consumed, reader.window.size());
  std::uint64_t start = file.Position();
  reader.scan.resize(kScanChunk);
  std::uint64_t more = 0;
  bool ended = false;
  while (!ended && start + more < length) {
    std::size_t got =
        ReadFully(file, reader.scan.data(), Clamped(length - start - more, kScanChunk));
    if (got == 0) break;
    const void* lf = std::memchr(reader.scan.data(), '\n', got);
    if (lf != nullptr) {
      got = static_cast<std::size_t>(static_cast<const char*>(lf) - reader.scan.data()) + 1;
      ended = true;
    }
    more += got;
  }
  driver::DebugLine("Line goes past bgetline buffer, reading" +
                    driver::NumberText(static_cast<std::int64_t>(more)) + " more bytes from file.");

  auto size = static_cast<std::size_t>(unread + more + (ended ? 0 : 1));
  // Let go of the previous answer before the new one is made, never holding both.
  if (line.capacity() < size) std::string().swap(line);
  line.resize(size);
  std::memcpy(line.data(), reader.window.data() + (reader.window.size() - unread), unread);
  file.Seek(start);
  std::size_t got = ReadFully(file, line.data() + unread, static_cast<std::size_t>(more));
  line.resize(unread + got);

  if (!ended) {
    // The file ends inside the line: it gets its LF and keeps its NULs, as any last line.
    line.push_back('\n');
    reader.window.assign(1, '\n');
    reader.consumed = length;
    SetEndOfFile(file, length);
    driver::DebugLine("Bgetline setting end of file condition.");
    return;
  }
  BlanksForNuls(line.data(), line.size());
  // The window holds the line's LF as its one handed-out character, and then the file
  // behind the line, as after any line.
  reader.window.assign(1, '\n');
  reader.consumed = 1;
  std::uint64_t position = file.Position();
  if (position < length) {
    std::size_t filled = AppendFromFile(file, Clamped(length - position, reader.sizes.first_fill));
    driver::DebugLine("Filling bgetline buffer again after a long line (" +
                      driver::PlainNumber(static_cast<std::int64_t>(filled)) + " bytes)");
  } else {
    SetEndOfFile(file, length);
    driver::DebugLine("Bgetline setting end of file condition");
  }
}

}  // namespace

void ResetReader(const ReaderSizes& sizes) {
  reader.sizes = sizes;
  reader.window.clear();
  reader.consumed = 0;
  reader.measured = nullptr;
  reader.length = 0;
  driver::DebugLine("Resetting bgetline buffers.");
}

void bgetline(filesys::DosFile& file, std::string& line) {
  std::uint64_t length = LengthOf(file);
  FillWindow(file, length);

  std::string& window = reader.window;
  std::size_t from = Clamped(reader.consumed, window.size());
  const void* lf = std::memchr(window.data() + from, '\n', window.size() - from);
  if (lf == nullptr) {
    if (file.Position() < length) {
      LongLine(file, length, line);
      return;
    }
    // The rest of the window is the end of the file, without a final LF.
    line.assign(window, from);
    if (!window.empty()) line.push_back('\n');
    reader.consumed = length;
    SetEndOfFile(file, length);
    driver::DebugLine("Bgetline setting end of file condition.");
    return;
  }
  std::size_t end = static_cast<std::size_t>(static_cast<const char*>(lf) - window.data()) + 1;
  line.assign(window, from, end - from);
  reader.consumed = end;
  // A window that ends with a line while the file goes on is refilled on the next call;
  // only the end of the file itself is the end.
  if (end >= window.size() && file.Position() >= length) {
    SetEndOfFile(file, length);
    driver::DebugLine("Bgetline setting end of file condition");
  }
  BlanksForNuls(line.data(), line.size());
}

std::string bgetline(filesys::DosFile& file) {
  std::string line;
  bgetline(file, line);
  return line;
}

bool beof(filesys::DosFile& file) {
  if (file.Position() > LengthOf(file)) {
    driver::DebugLine("Beof found end of file condition");
    return true;
  }
  return false;
}

}  // namespace boxmend::messages

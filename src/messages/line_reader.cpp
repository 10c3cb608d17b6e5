#include "messages/line_reader.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>

#include "base/console.h"
#include "filesys/dos_failure.h"

namespace boxmend::messages {
namespace {

// Passing over a long line needs a buffer of its own; what it passes over is not kept.
constexpr std::size_t kScanChunk = 65536;
constexpr std::uint64_t kNoNul = UINT64_MAX;
// How far ahead of a line handed out alone the buffer is searched for NULs at first; the
// reach doubles while lines come alone, up to a read's worth.
constexpr std::size_t kFirstNulReach = 256;
// The host copies a file into memory fastest from and to page boundaries.
constexpr std::size_t kPage = 4096;

// The window is a stretch of the file, [window_at, window_at + window_size); its bytes stand
// in the buffer, which holds the file's bytes [buffer_at, buffer_at + buffer_size) and is
// filled in reads of read_ahead bytes. A refill of the window moves its bounds, and reads
// from the file only when the buffer runs out.
struct ReaderState {
  ReaderSizes sizes;
  // The buffer's memory: the file's byte at offset X stands at base[X - origin], where base
  // and origin are on page boundaries, so that reads go from page to page.
  std::unique_ptr<char[]> memory;
  char* base = nullptr;
  std::size_t room = 0;  // bytes usable from base on
  std::uint64_t origin = 0;
  std::uint64_t buffer_at = 0;
  std::size_t buffer_size = 0;
  std::uint64_t window_at = 0;
  std::size_t window_size = 0;
  std::uint64_t consumed = 0;  // characters at the front of the window already handed out
  // The buffer's NULs are known up to the file's offset nul_known_to: next_nul is the first
  // of them behind the last line handed out (kNoNul: none before nul_known_to), so that
  // lines without NULs are not searched for them one by one. They are searched for only as
  // lines go out, and not at all where the caller searches the lines itself.
  std::uint64_t next_nul = kNoNul;
  std::uint64_t nul_known_to = 0;
  std::size_t nul_reach = kFirstNulReach;
  // The view that BufferedLinesWithNuls answered, [with_nuls_from, with_nuls_to) in the
  // file, whose NULs its caller makes blanks; empty when the last view was not one.
  std::uint64_t with_nuls_from = 0;
  std::uint64_t with_nuls_to = 0;
  // The length of the file being read, taken once: the file does not change while it is
  // read, and asking the host for every line would cost a call per line.
  const filesys::DosFile* measured = nullptr;
  std::uint64_t length = 0;
  std::string scan;    // the long-line buffer, kept from one long line to the next
  std::string answer;  // a line handed out as a view that is not in the buffer as it stands
  // The window was readied for the next line by BufferedLines, and no line has been handed
  // out since: it must not be moved again before that line.
  bool readied = false;
  // The view last answered reaches past where the window would move (Reach::kBuffer).
  bool past_window = false;
};

// One reader per thread: a thread that works on mailboxes of its own reads them with it.
thread_local ReaderState reader;

[[gnu::noinline]] std::uint64_t MeasureLength(filesys::DosFile& file) {
  reader.length = file.Length();
  reader.measured = &file;
  return reader.length;
}

std::uint64_t LengthOf(filesys::DosFile& file) {
  return reader.measured == &file ? reader.length : MeasureLength(file);
}

std::size_t Clamped(std::uint64_t count, std::size_t limit) {
  return static_cast<std::size_t>(std::min<std::uint64_t>(count, limit));
}

char* At(std::uint64_t offset) {
  return reader.base + static_cast<std::size_t>(offset - reader.origin);
}

char* WindowData() { return At(reader.window_at); }

// Memory for at least size bytes from a page boundary on; the first keep_from..keep_to bytes
// of the old memory come along to the same place.
void MakeRoom(std::size_t size, std::size_t keep_from, std::size_t keep_to) {
  if (size <= reader.room) return;
  // Not cleared: every byte is written before it is read.
  auto memory = std::make_unique_for_overwrite<char[]>(size + kPage);
  const auto address = reinterpret_cast<std::uintptr_t>(memory.get());
  char* base = memory.get() + (kPage - address % kPage) % kPage;
  if (keep_to > keep_from) std::memcpy(base + keep_from, reader.base + keep_from, keep_to - keep_from);
  reader.memory = std::move(memory);
  reader.base = base;
  reader.room = size;
}

std::uint64_t WindowEnd() { return reader.window_at + reader.window_size; }

std::uint64_t BufferEnd() { return reader.buffer_at + reader.buffer_size; }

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

// The first NUL of the buffer in the file's bytes [from, to), or kNoNul.
std::uint64_t FindNul(std::uint64_t from, std::uint64_t to) {
  from = std::max(from, reader.buffer_at);
  to = std::min(to, BufferEnd());
  if (from >= to) return kNoNul;
  const char* start = At(from);
  const void* nul = std::memchr(start, '\0', static_cast<std::size_t>(to - from));
  return nul == nullptr ? kNoNul : from + static_cast<std::uint64_t>(static_cast<const char*>(nul) - start);
}

// The buffer's NULs become known at least up to to, or a NUL before it is: a line handed
// out alone searches a stretch ahead of it, the next lines' too.
void LearnNuls(std::uint64_t to) {
  if (reader.next_nul != kNoNul || reader.nul_known_to >= to) return;
  const std::uint64_t end =
      std::min(BufferEnd(), std::max(to, reader.nul_known_to + reader.nul_reach));
  reader.next_nul = FindNul(reader.nul_known_to, end);
  reader.nul_known_to = std::max(end, to);
  reader.nul_reach = Clamped(std::min<std::uint64_t>(reader.nul_reach * 2, reader.sizes.read_ahead),
                             SIZE_MAX);
  reader.nul_reach = std::max(reader.nul_reach, kFirstNulReach);
}

// Brings at least needed more bytes of the file into the buffer behind what it holds (fewer
// only at the end of the file), and as many as read_ahead when the file has them. Only the
// window is kept in front of them: what lies before it has been handed out for good.
void TakeFromFile(filesys::DosFile& file, std::size_t needed, bool read_ahead) {
  const std::uint64_t end = BufferEnd();
  std::size_t want = needed;
  if (read_ahead && end < reader.length) {
    // Reads end on page boundaries, so that the next one starts on one.
    std::uint64_t goal = end + reader.sizes.read_ahead;
    if (goal - goal % kPage > end) goal -= goal % kPage;
    want = std::max(needed, Clamped(std::min(goal, reader.length) - end, SIZE_MAX));
  }
  // The window moves to the front, to the same place in its page.
  const std::uint64_t origin = reader.window_at - reader.window_at % kPage;
  const auto lead = static_cast<std::size_t>(reader.window_at - origin);
  const auto keep = static_cast<std::size_t>(end - reader.window_at);
  const auto old_lead = static_cast<std::size_t>(reader.window_at - reader.origin);
  if (lead + keep + want > reader.room) {
    MakeRoom(lead + keep + want, old_lead, old_lead + keep);
  }
  std::memmove(reader.base + lead, reader.base + old_lead, keep);
  reader.origin = origin;
  reader.buffer_at = reader.window_at;
  reader.buffer_size = keep;
  char* into = At(end);
  file.Seek(end);
  std::size_t got = 0;
  try {
    got = ReadFully(file, into, want);
  } catch (const filesys::DosFailure&) {
    // Reading ahead must not fail earlier than the window's own read would have.
    if (want == needed) throw;
    file.Seek(end);
    got = ReadFully(file, into, needed);
  }
  reader.buffer_size += got;
}

// Appends up to count bytes of the file, from its position on, to the window, and leaves the
// position behind them. The position is the window's end except past the end of the file,
// where nothing is read. Without read_ahead only the bytes asked for are read.
std::size_t AppendFromFile(filesys::DosFile& file, std::size_t count, bool read_ahead = true) {
  const std::uint64_t at = file.Position();
  if (at != WindowEnd()) return 0;
  if (at + count > BufferEnd()) {
    TakeFromFile(file, static_cast<std::size_t>(at + count - BufferEnd()), read_ahead);
  }
  const std::size_t got = Clamped(BufferEnd() - at, count);
  reader.window_size += got;
  file.Seek(at + got);
  return got;
}

// Drops count characters (at most all) from the front of the window.
void DropFront(std::uint64_t count) {
  const std::size_t dropped = Clamped(count, reader.window_size);
  reader.window_at += dropped;
  reader.window_size -= dropped;
}

// The window becomes the one character c at the file's offset at, alone in the buffer.
void RestartWindow(std::uint64_t at, char c) {
  reader.origin = at - at % kPage;
  *At(at) = c;
  reader.buffer_at = at;
  reader.buffer_size = 1;
  reader.window_at = at;
  reader.window_size = 1;
  reader.next_nul = kNoNul;
  reader.nul_known_to = at;
}

void BlanksForNuls(char* text, std::size_t size) {
  char* end = text + size;
  for (char* nul = text; (nul = static_cast<char*>(std::memchr(nul, '\0', static_cast<std::size_t>(end - nul)))); ++nul) {
    *nul = ' ';
  }
}

// BlanksForNulsIn where a NUL may stand in the line or its NULs are not yet known.
[[gnu::noinline]] void BlanksForNulsInUnknown(std::uint64_t from, std::uint64_t to) {
  LearnNuls(to);
  if (reader.next_nul >= to) return;
  const std::uint64_t start = std::max(from, reader.next_nul);
  BlanksForNuls(At(start), static_cast<std::size_t>(to - start));
  reader.nul_known_to = std::max(reader.nul_known_to, to);
  reader.next_nul = FindNul(to, reader.nul_known_to);
}

// A line of the buffer, the file's bytes [from, to), is handed out: its NULs become blanks.
// Most lines are known to hold none, which is told without a call.
void BlanksForNulsIn(std::uint64_t from, std::uint64_t to) {
  if (reader.next_nul >= to && (reader.next_nul != kNoNul || reader.nul_known_to >= to)) return;
  BlanksForNulsInUnknown(from, to);
}

void SetEndOfFile(filesys::DosFile& file, std::uint64_t length) { file.Seek(length + 1); }

// After a line that ends at end in the window: the end of the file is the end of the window
// there, once the file has nothing more to give.
void NoteLineEnd(filesys::DosFile& file, std::size_t end, std::uint64_t length) {
  if (end >= reader.window_size && file.Position() >= length) {
    SetEndOfFile(file, length);
    base::DebugLine("Bgetline setting end of file condition");
  }
}

// At most one read per call: the first fill, or a refill once a chunk's worth of the window
// has been handed out.
void FillWindow(filesys::DosFile& file, std::uint64_t length) {
  const ReaderSizes& sizes = reader.sizes;
  if (length < sizes.first_fill) {
    if (reader.window_size == 0) {
      AppendFromFile(file, static_cast<std::size_t>(length));
      base::DebugLine("Filling bgetline buffer for the first time with whole file (" +
                        base::PlainNumber(static_cast<std::int64_t>(length)) + " bytes)");
    }
    return;
  }
  if (reader.window_size == 0 && reader.consumed == 0) {
    AppendFromFile(file, sizes.first_fill);
    base::DebugLine("Filling bgetline buffer for the first time (" +
                      base::PlainNumber(static_cast<std::int64_t>(sizes.first_fill)) +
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
    base::DebugLine("Adding" + base::NumberText(static_cast<std::int64_t>(rest)) +
                      " bytes to buffer from file.");
    std::size_t dropped = rest - 1;
    DropFront(dropped);
    reader.consumed -= dropped;
    AppendFromFile(file, rest);
    base::DebugLine("Filling bgetline buffer for the last time (" +
                      base::PlainNumber(static_cast<std::int64_t>(rest)) + " bytes)");
    return;
  }
  std::size_t kept = reader.window_size;
  DropFront(sizes.refill);
  std::size_t got = AppendFromFile(file, sizes.refill);
  if (got + kept - (sizes.refill - 1) > sizes.warning) {
    base::DebugLine("Warning: disk I/O buffer size appears to be growing too large!");
  }
  reader.consumed -= sizes.refill;
}

// A line that does not end inside the window: find its end in the file first, then read it
// straight into an answer of exactly its size, so that even a line of many megabytes is
// held once. The window then starts again behind the line.
void LongLine(filesys::DosFile& file, std::uint64_t length, std::string& line) {
  std::size_t unread = reader.window_size - Clamped(reader.consumed, reader.window_size);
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
  base::DebugLine("Line goes past bgetline buffer, reading" +
                    base::NumberText(static_cast<std::int64_t>(more)) + " more bytes from file.");

  auto size = static_cast<std::size_t>(unread + more + (ended ? 0 : 1));
  // Let go of the previous answer before the new one is made, never holding both.
  if (line.capacity() < size) std::string().swap(line);
  line.resize(size);
  std::memcpy(line.data(), WindowData() + (reader.window_size - unread), unread);
  file.Seek(start);
  std::size_t got = ReadFully(file, line.data() + unread, static_cast<std::size_t>(more));
  line.resize(unread + got);

  if (!ended) {
    // The file ends inside the line: it gets its LF and keeps its NULs, as any last line.
    line.push_back('\n');
    RestartWindow(length, '\n');
    reader.consumed = length;
    SetEndOfFile(file, length);
    base::DebugLine("Bgetline setting end of file condition.");
    return;
  }
  BlanksForNuls(line.data(), line.size());
  // The window holds the line's LF as its one handed-out character, and then the file
  // behind the line, as after any line.
  std::uint64_t position = file.Position();
  RestartWindow(position - 1, '\n');
  reader.consumed = 1;
  if (position < length) {
    // Another long line may follow soon and start the window again: reading ahead waits
    // for the window's first ordinary refill.
    std::size_t filled =
        AppendFromFile(file, Clamped(length - position, reader.sizes.first_fill), false);
    base::DebugLine("Filling bgetline buffer again after a long line (" +
                      base::PlainNumber(static_cast<std::int64_t>(filled)) + " bytes)");
  } else {
    SetEndOfFile(file, length);
    base::DebugLine("Bgetline setting end of file condition");
  }
}

// The next line: in the buffer where it stands there whole, otherwise in spare.
std::string_view NextLine(filesys::DosFile& file, std::string& spare) {
  reader.with_nuls_to = reader.with_nuls_from;
  reader.past_window = false;
  std::uint64_t length = LengthOf(file);
  // Most lines need no fill: the window is filled and less than a refill of it handed out.
  if (!reader.readied && (reader.consumed > reader.sizes.refill || reader.window_size == 0)) {
    FillWindow(file, length);
  }
  reader.readied = false;

  char* window = WindowData();
  std::size_t from = Clamped(reader.consumed, reader.window_size);
  const void* lf = std::memchr(window + from, '\n', reader.window_size - from);
  if (lf == nullptr) {
    if (file.Position() < length) {
      LongLine(file, length, spare);
      return spare;
    }
    // The rest of the window is the end of the file, without a final LF.
    spare.assign(window + from, reader.window_size - from);
    if (reader.window_size != 0) spare.push_back('\n');
    reader.consumed = length;
    SetEndOfFile(file, length);
    base::DebugLine("Bgetline setting end of file condition.");
    return spare;
  }
  std::size_t end = static_cast<std::size_t>(static_cast<const char*>(lf) - window) + 1;
  reader.consumed = end;
  BlanksForNulsIn(reader.window_at + from, reader.window_at + end);
  // A window that ends with a line while the file goes on is refilled on the next call;
  // only the end of the file itself is the end.
  NoteLineEnd(file, end, length);
  return {window + from, end - from};
}

}  // namespace

void ResetReader(const ReaderSizes& sizes) {
  reader.sizes = sizes;
  MakeRoom(kPage, 0, 0);
  reader.origin = 0;
  reader.buffer_at = 0;
  reader.buffer_size = 0;
  reader.window_at = 0;
  reader.window_size = 0;
  reader.consumed = 0;
  reader.next_nul = kNoNul;
  reader.nul_known_to = 0;
  reader.nul_reach = kFirstNulReach;
  reader.with_nuls_from = 0;
  reader.with_nuls_to = 0;
  reader.readied = false;
  reader.past_window = false;
  reader.measured = nullptr;
  reader.length = 0;
  base::DebugLine("Resetting bgetline buffers.");
}

void bgetline(filesys::DosFile& file, std::string& line) {
  std::string_view text = NextLine(file, line);
  if (text.data() != line.data()) line.assign(text);
}

std::string bgetline(filesys::DosFile& file) {
  std::string line;
  bgetline(file, line);
  return line;
}

std::string_view bgetline_view(filesys::DosFile& file) { return NextLine(file, reader.answer); }

namespace {

// The window grows to hold all that the buffer holds behind it, and the buffer takes a
// read's worth more from the file first when less than a first fill of it is left to hand
// out (so that little is moved to the buffer's front). A read that fails here takes
// nothing: the line that needs the bytes reads them.
void WindowToBufferEnd(filesys::DosFile& file, std::uint64_t length) {
  if (file.Position() != WindowEnd()) return;
  const std::uint64_t ahead = BufferEnd() - (reader.window_at + reader.consumed);
  if (BufferEnd() < length && ahead < reader.sizes.first_fill) TakeFromFile(file, 0, true);
  reader.window_size = static_cast<std::size_t>(BufferEnd() - reader.window_at);
  file.Seek(BufferEnd());
}

// The view BufferedLines answers, its NULs as they stand in the buffer.
std::string_view RunOfLines(filesys::DosFile& file, Reach far) {
  reader.with_nuls_to = reader.with_nuls_from;
  reader.past_window = false;
  const std::uint64_t length = LengthOf(file);
  if (file.Position() > length) return {};
  if (!reader.readied && (reader.consumed > reader.sizes.refill || reader.window_size == 0)) {
    FillWindow(file, length);
    reader.readied = true;
  }
  if (far == Reach::kBuffer && reader.window_size != 0) {
    WindowToBufferEnd(file, length);
    char* window = WindowData();
    const std::size_t from = Clamped(reader.consumed, reader.window_size);
    const void* last = ::memrchr(window + from, '\n', reader.window_size - from);
    if (last == nullptr) return {};
    reader.past_window = true;
    return {window + from, static_cast<std::size_t>(static_cast<const char*>(last) - window) + 1 - from};
  }
  char* window = WindowData();
  const std::size_t from = Clamped(reader.consumed, reader.window_size);
  // bgetline moves the window before the first line that starts past a refill's worth of it,
  // so the run ends with the line that reaches past that point. A window that holds the end
  // of the file is not moved again: all its whole lines can go.
  const std::size_t reach = file.Position() >= length
                                ? reader.window_size
                                : std::min(std::max(from, reader.sizes.refill), reader.window_size);
  std::size_t end = 0;
  if (const void* lf = std::memchr(window + reach, '\n', reader.window_size - reach)) {
    end = static_cast<std::size_t>(static_cast<const char*>(lf) - window) + 1;
  } else if (const void* last = ::memrchr(window + from, '\n', reach - from)) {
    end = static_cast<std::size_t>(static_cast<const char*>(last) - window) + 1;
  } else {
    return {};
  }
  return {window + from, end - from};
}

// The file's offset of a place in the window.
std::uint64_t OffsetOf(std::string_view run) {
  return reader.window_at + static_cast<std::uint64_t>(run.data() - WindowData());
}

}  // namespace

std::string_view BufferedLines(filesys::DosFile& file) {
  const std::string_view run = RunOfLines(file, Reach::kWindow);
  if (!run.empty()) BlanksForNulsIn(OffsetOf(run), OffsetOf(run) + run.size());
  return run;
}

std::string_view BufferedLinesWithNuls(filesys::DosFile& file) {
  return BufferedLinesWithNuls(file, Reach::kWindow);
}

std::string_view BufferedLinesWithNuls(filesys::DosFile& file, Reach reach) {
  const std::string_view run = RunOfLines(file, reach);
  if (run.empty()) return run;
  const std::uint64_t from = OffsetOf(run);
  const std::uint64_t to = from + run.size();
  if (reader.next_nul < to) {
    // A NUL already found ahead: the view goes out as BufferedLines answers it.
    BlanksForNulsIn(from, to);
  } else {
    reader.with_nuls_from = from;
    reader.with_nuls_to = to;
  }
  return run;
}

void BlankNul(std::size_t at) {
  const std::uint64_t offset = reader.with_nuls_from + at;
  if (offset < reader.with_nuls_to && *At(offset) == '\0') *At(offset) = ' ';
}

void TakeLines(filesys::DosFile& file, std::size_t size) {
  if (size == 0) return;
  if (reader.with_nuls_to > reader.with_nuls_from) {
    // The caller has made blanks of the NULs it takes; the next lines handed out alone
    // search no further ahead than the first ones do.
    const std::uint64_t taken = std::min(reader.with_nuls_from + size, reader.with_nuls_to);
    if (reader.nul_known_to < taken) {
      reader.nul_known_to = taken;
      reader.next_nul = kNoNul;
    }
    reader.nul_reach = kFirstNulReach;
    reader.with_nuls_to = reader.with_nuls_from;
  }
  reader.readied = false;
  reader.consumed += size;
  NoteLineEnd(file, static_cast<std::size_t>(reader.consumed), LengthOf(file));
  if (reader.past_window && file.Position() <= LengthOf(file)) {
    // What was handed out goes from the front of the window at once; the window keeps the
    // last LF as its one handed-out character, as after a long line, and shrinks back to a
    // first fill, which the buffer is made to hold, so that the lines handed out alone next
    // and the window's refills find their bytes there.
    DropFront(reader.consumed - 1);
    reader.consumed = 1;
    if (BufferEnd() - reader.window_at < reader.sizes.first_fill && BufferEnd() < LengthOf(file)) {
      TakeFromFile(file, 0, true);
    }
    reader.window_size = Clamped(BufferEnd() - reader.window_at, reader.sizes.first_fill);
    file.Seek(WindowEnd());
  }
  reader.past_window = false;
}

namespace {

// Out of the way of beof, which is asked before every line and most often answers false.
[[gnu::noinline, gnu::cold]] bool FoundEndOfFile() {
  base::DebugLine("Beof found end of file condition");
  return true;
}

}  // namespace

bool beof(filesys::DosFile& file) {
  return file.Position() > LengthOf(file) && FoundEndOfFile();
}

}  // namespace boxmend::messages

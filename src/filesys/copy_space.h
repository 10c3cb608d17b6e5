// The room that the run's own copies take on a drive while they wait for their turn.
//
// A thread that works ahead of the report (base/console.h, ReportHeldBack) makes copies that
// a run on one thread would make only later: while such a copy is written, and until it
// takes its mailbox's place or is erased, its bytes are counted for its drive. A free-space
// test made in its turn (everything before it done) then finds the room that run would have
// found, DiskFree and the bytes of the copies of the run's other threads: those are all later
// work. Each copy counts its bytes rounded up to kCopyBlockBytes, as a file system gives room.
// The thread that prints the report, and a run on one thread, count nothing.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string_view>

namespace boxmend::filesys {

inline constexpr std::uint64_t kCopyBlockBytes = 4096;

// The bytes of one copy, counted for the thread that made it, on the drive of its DOS path.
// Moved with the copy to whichever thread puts it in place; gone with the object.
class CopySpace {
 public:
  CopySpace() = default;
  explicit CopySpace(std::string_view dos_path);
  ~CopySpace();
  CopySpace(CopySpace&& other) noexcept;
  CopySpace& operator=(CopySpace&& other) noexcept;
  CopySpace(const CopySpace&) = delete;
  CopySpace& operator=(const CopySpace&) = delete;

  // bytes more were written to the copy.
  void Add(std::uint64_t bytes);
  std::uint64_t bytes() const { return bytes_; }

  struct Ledger;

 private:
  void Release() noexcept;
  std::shared_ptr<Ledger> ledger_;  // null: nothing counted
  int drive_ = 0;
  std::uint64_t bytes_ = 0;
};

// What the copies of every other thread of the run hold on drive (1 A:, 2 B:, 3 C:, ...).
std::uint64_t CopyBytesOfOtherThreads(int drive);
// The room on drive that a free-space test made in its turn adds to what the drive reports:
// what the other threads' copies hold (all of it later work), or nothing where
// BOXMEND_FREE_<X> fixes the drive's free bytes (a run on one thread finds that very value).
std::uint64_t RoomHeldAhead(int drive);
// The room on drive that a copy made ahead of the report must leave free for the work before
// it, which a run on one thread would have done first: an eighth of the drive's file system,
// kMostRoomKeptForTheTurn at the most; nothing where BOXMEND_FREE_<X> fixes the free bytes.
inline constexpr std::uint64_t kMostRoomKeptForTheTurn = 256ULL << 20;
std::uint64_t RoomKeptForTheTurn(int drive);

}  // namespace boxmend::filesys

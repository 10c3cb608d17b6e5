#include "filesys/copy_space.h"

#include <algorithm>
#include <mutex>
#include <utility>
#include <vector>

#include "base/console.h"
#include "base/text_helpers.h"
#include "filesys/drives.h"

namespace boxmend::filesys {

// The bytes one thread's copies hold, by drive (index 1 for A: and so on).
struct CopySpace::Ledger {
  std::array<std::atomic<std::uint64_t>, 27> bytes{};
};

namespace {

// Every thread's ledger, for the threads that sum them; a ledger lives as long as a copy
// counted in it, whichever thread ends the copy.
struct Ledgers {
  std::mutex lock;
  std::vector<std::weak_ptr<CopySpace::Ledger>> all;
};
Ledgers& AllLedgers() {
  static Ledgers ledgers;
  return ledgers;
}

// The calling thread's ledger, once it has one.
thread_local const CopySpace::Ledger* own_ledger = nullptr;

std::shared_ptr<CopySpace::Ledger> ThisThreadsLedger() {
  thread_local std::shared_ptr<CopySpace::Ledger> ledger = [] {
    auto made = std::make_shared<CopySpace::Ledger>();
    own_ledger = made.get();
    Ledgers& ledgers = AllLedgers();
    const std::lock_guard<std::mutex> lock(ledgers.lock);
    std::erase_if(ledgers.all, [](const auto& known) { return known.expired(); });
    ledgers.all.push_back(made);
    return made;
  }();
  return ledger;
}

std::uint64_t Rounded(std::uint64_t bytes) {
  return (bytes + kCopyBlockBytes - 1) / kCopyBlockBytes * kCopyBlockBytes;
}

// The drive of a DOS path: its letter, or the current drive.
int DriveOf(std::string_view dos_path) {
  if (dos_path.size() >= 2 && dos_path[1] == ':') {
    const char letter = base::UpperAsciiChar(dos_path[0]);
    if (letter >= 'A' && letter <= 'Z') return letter - 'A' + 1;
  }
  return CurrentDriveNumber();
}

}  // namespace

CopySpace::CopySpace(std::string_view dos_path) {
  if (!base::ReportHeldBack()) return;
  drive_ = DriveOf(dos_path);
  if (drive_ < 1 || drive_ > 26) return;
  ledger_ = ThisThreadsLedger();
}

CopySpace::~CopySpace() { Release(); }

CopySpace::CopySpace(CopySpace&& other) noexcept
    : ledger_(std::move(other.ledger_)), drive_(other.drive_), bytes_(other.bytes_) {
  other.bytes_ = 0;
}

CopySpace& CopySpace::operator=(CopySpace&& other) noexcept {
  if (this != &other) {
    Release();
    ledger_ = std::move(other.ledger_);
    drive_ = other.drive_;
    bytes_ = other.bytes_;
    other.bytes_ = 0;
  }
  return *this;
}

void CopySpace::Add(std::uint64_t bytes) {
  const std::uint64_t before = Rounded(bytes_);
  bytes_ += bytes;
  if (ledger_) ledger_->bytes[static_cast<std::size_t>(drive_)] += Rounded(bytes_) - before;
}

void CopySpace::Release() noexcept {
  if (ledger_) ledger_->bytes[static_cast<std::size_t>(drive_)] -= Rounded(bytes_);
  ledger_.reset();
  bytes_ = 0;
}

std::uint64_t CopyBytesOfOtherThreads(int drive) {
  if (drive < 1 || drive > 26) return 0;
  Ledgers& ledgers = AllLedgers();
  const std::lock_guard<std::mutex> lock(ledgers.lock);
  std::uint64_t sum = 0;
  for (const std::weak_ptr<CopySpace::Ledger>& known : ledgers.all) {
    const std::shared_ptr<CopySpace::Ledger> ledger = known.lock();
    if (!ledger || ledger.get() == own_ledger) continue;
    sum += ledger->bytes[static_cast<std::size_t>(drive)].load();
  }
  return sum;
}

std::uint64_t RoomHeldAhead(int drive) {
  return DriveFreeFixed(drive) ? 0 : CopyBytesOfOtherThreads(drive);
}

std::uint64_t RoomKeptForTheTurn(int drive) {
  if (DriveFreeFixed(drive)) return 0;
  return std::min(kMostRoomKeptForTheTurn, DriveSizeBytes(drive) / 8);
}

}  // namespace boxmend::filesys

// What the scan of one mailbox directory leaves for the report while a thread does it ahead
// of the report's turn (directories_ahead.h): its lines, the work that must wait for its turn,
// and its internal errors, in the order the scan made them, for the thread that prints the
// report to print and do when it comes to the directory (PlayOut). So the report reads, and
// the store changes, in the order one thread would have printed and changed them.
//
// How a directory goes through it:
//   - the scanning thread makes it its sink and tally (base/console.h, base/run_end.h) and
//     tells it where each folder file is counted (FolderFile) and where each mailbox begins
//     and ends (BeginMailbox, EndMailbox);
//   - whatever cannot be undone waits for its turn: the commit of a rewritten mailbox and the
//     steps after it (InTurn), or, where the scan would change a mailbox before its turn
//     (AtTurn answers false), the whole mailbox, given back and done again in its turn
//     (EndMailbox's redo);
//   - the thread that prints the report plays it out in order as it comes, and the scanning
//     thread waits while more than Limits holds is waiting, so memory and open files stay
//     bounded whatever a directory holds;
//   - at the third internal error the run ends where it would have on one thread: the rest
//     is not played out, the scanning thread is stopped (Cancel: from then on it gives back
//     what it still hands on) and what waits is given back (GiveBackAll).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "base/console.h"
#include "base/run_end.h"

namespace boxmend::driver {

class DirectoryReport : public base::ReportSink, public base::ErrorTally {
 public:
  // What may wait at once before the scanning thread waits itself: bytes of lines, and work
  // for its turn (each holds a mailbox locked and its busy file open).
  struct Limits {
    std::size_t bytes = 256 * 1024;
    std::size_t in_turn = 64;
  };
  explicit DirectoryReport(Limits limits);
  DirectoryReport(const DirectoryReport&) = delete;
  DirectoryReport& operator=(const DirectoryReport&) = delete;

  // The report of the directory the calling thread scans ahead; nullptr when it scans none
  // (the thread that prints the report, a run on one thread).
  static DirectoryReport* Current();
  // Makes this the calling thread's report, sink and tally until the object goes.
  class Scanning {
   public:
    explicit Scanning(DirectoryReport& report);
    ~Scanning();
    Scanning(const Scanning&) = delete;
    Scanning& operator=(const Scanning&) = delete;
  };

  // The scanning thread's side.
  void Line(std::string_view text) override;
  void LineOnce(std::string_view key, std::string_view text) override;
  bool AtTurn() override;
  void InTurn(std::function<void()> work, std::function<void()> give_back) override;
  void Reported() override;
  void Settled() override;
  // One more folder file found.
  void FolderFile();
  void BeginMailbox();
  // The mailbox begun last ends. When its turn was missed (AtTurn answered false), redo does
  // it again in its turn; its lines since BeginMailbox were dropped.
  void EndMailbox(std::function<void()> redo);
  // True once the turn of the mailbox in hand was missed (it is being given back).
  bool TurnMissed() const;
  // Nothing more comes.
  void Finish();
  // True once the report is not played out any more: the scan stops after the mailbox in
  // hand.
  bool Cancelled() const;

  // The side of the thread that prints the report. Prints and does what waits, in order, as
  // it comes, until Finish; counts the folder files into folder_files. Throws RunEnd at the
  // third internal error, once its step's own way back is played out, and whatever the work
  // it does throws. between runs whenever it waits for more (at least every kPollEveryMs): a
  // throw from it ends the playing out as well.
  void PlayOut(long& folder_files, const std::function<void()>& between);
  // Stops the scanning thread's waits and the playing out; what it hands on from now on is
  // given back at once.
  void Cancel();
  // Gives back every piece of work that waits (the scanning thread has stopped), its lines
  // dropped.
  void GiveBackAll();

  static constexpr int kPollEveryMs = 100;

 private:
  struct Entry {
    enum class Kind : std::uint8_t {
      kLine,
      kLineOnce,
      kReported,
      kSettled,
      kFolderFile,
      kInTurn,
      kRedo
    };
    Kind kind = Kind::kLine;
    std::string text;  // a line's; a once-line's key first, then its text
    std::size_t key_size = 0;
    std::function<void()> work;
    std::function<void()> give_back;
    std::size_t Bytes() const { return sizeof(Entry) + text.size(); }
  };
  // Adds entry in its place, waiting while too much waits; dropped (its work given back)
  // while the mailbox in hand is being given back or the report is cancelled. bypass: a redo,
  // which goes in whatever waits.
  void Push(Entry entry, bool bypass = false);
  // An entry of kind without text or work.
  void Mark(Entry::Kind kind);

  const Limits limits_;
  mutable std::mutex lock_;
  std::condition_variable changed_;
  std::deque<Entry> entries_;
  std::uint64_t pushed_ = 0;    // entries ever added
  std::uint64_t popped_ = 0;    // entries taken off the front to be played out
  std::uint64_t played_ = 0;    // entries played out to their end
  std::uint64_t mailbox_ = 0;   // pushed_ when the mailbox in hand began
  std::size_t bytes_ = 0;       // what the waiting entries hold
  std::size_t in_turn_ = 0;     // waiting work for its turn
  bool dropping_ = false;       // the mailbox in hand missed its turn
  bool finished_ = false;
  bool cancelled_ = false;
};

}  // namespace boxmend::driver

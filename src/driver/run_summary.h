// The summary of a run: what it did to each mailbox, counted from the run's change-journal
// records (as the run writes them, or read back from a journal file).
//
// A mailbox is its DOS path without the extension (C:\MAVO\POP\JOHN): its NAME.FLD and
// NAME.BSY hold its mail, and its bytes are theirs. Before is what a file held when the run
// first touched it, after what the last record left; a rename carries the size along. The
// messages a purge drops and the lines a scan repairs count only once the copy they were
// written into took the mailbox's place (a "purged" or "repaired" record follows them);
// a rewrite given up, or a mailbox given back without one, drops them again. An unlock
// counts as a change only for a busy file the run had not locked itself (one a crash left
// behind), and not as part of a merge. A lock whose rename failed ("lock_failed"), or whose
// record the journal took back ("taken_back", told only to the run's own summary), is undone.
//
// Memory: an entry per mailbox the run has changed (about 250 bytes with its path), and one
// for the mailbox in hand; rows are made one at a time when asked for.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace boxmend::driver {

// The repair of a bad last byte (the folder check), counted among the scan's rules.
inline constexpr const char* kEndingRule = "ending";

// What the run did to one mailbox, or to all of them (the totals).
struct MailboxChanges {
  std::string mailbox;
  std::uint64_t aged = 0;       // messages taken out for their age
  std::uint64_t retrieved = 0;  // retrieved messages taken out for their age
  std::uint64_t deleted = 0;    // messages marked deleted taken out
  std::uint64_t bytes_before = 0;
  std::uint64_t bytes_after = 0;
  // False when no record told of its NAME.FLD or NAME.BSY (only a copy beside it was erased,
  // say): the bytes are then unknown, and they did not change.
  bool bytes_known = true;
  std::vector<std::pair<std::string, std::uint64_t>> repairs;  // by rule, in order first seen
  std::uint64_t unlocked = 0;
  std::uint64_t merged = 0;
  std::uint64_t set_aside = 0;
  std::uint64_t cut_back = 0;
  std::uint64_t erased = 0;    // its files erased: the mailbox itself, copies left beside it
  std::uint64_t restored = 0;  // a copy left without its mailbox took its name

  std::uint64_t TakenOut() const { return aged + retrieved + deleted; }
  std::uint64_t Repaired() const;
  // True when anything in it is not zero, or the bytes differ.
  bool Changed() const;
  // Adds every count of other (the bytes too, when known), rules merged by name.
  void Add(const MailboxChanges& other);
  void AddRepairs(const std::string& rule, std::uint64_t count);
};

// The run as a whole: every changed mailbox's figures summed, and what belongs to no mailbox.
struct RunTotals {
  MailboxChanges changes;
  std::uint64_t mailboxes = 0;  // mailboxes that changed
  std::uint64_t index_files_erased = 0;
  std::uint64_t lock_files_erased = 0;   // NAME.LCK, with a busy file unlocked
  std::uint64_t other_files_erased = 0;  // an old crash marker, say
  std::uint64_t directories_compacted = 0;
  std::uint64_t compactions_unfinished = 0;
};

class RunSummary {
 public:
  RunSummary();
  ~RunSummary();
  RunSummary(const RunSummary&) = delete;
  RunSummary& operator=(const RunSummary&) = delete;

  // One record, in the order the run wrote them. Fields of the wrong type count as absent;
  // records of other events, or of no mailbox, change nothing.
  void Add(const nlohmann::ordered_json& record);

  // The mailboxes that changed, in order of their DOS paths, one at a time; all of them at
  // once; and the totals.
  void ForEachRow(const std::function<void(const MailboxChanges&)>& row) const;
  std::vector<MailboxChanges> Rows() const;
  RunTotals Totals() const;

  // For a run that may have written no record: its start, unless a record gave one, and
  // whether it was a preview.
  void Name(const std::string& run_start, bool preview);

  // The run's start as its records carry it (the first record's), and whether they were
  // marked as a preview.
  const std::string& run_start() const { return run_start_; }
  bool preview() const { return preview_; }

 private:
  struct Tracked;
  Tracked& TrackedFor(const std::string& mailbox);
  // The mailbox in hand is put away when another one comes: forgotten when it is unchanged.
  void PutAway();
  // The figures of a tracked mailbox as a row.
  MailboxChanges Settled(const std::string& mailbox, const Tracked& tracked) const;
  std::uint32_t RuleNumber(const std::string& rule);

  std::map<std::string, Tracked> mailboxes_;
  std::vector<std::string> rules_;  // the names of the rules met, by number
  std::string in_hand_;
  RunTotals other_;  // the counts that belong to no mailbox
  std::string run_start_;
  bool preview_ = false;
};

}  // namespace boxmend::driver

#include "driver/run_summary.h"

#include <nlohmann/json.hpp>
#include <string_view>

#include "base/text_helpers.h"

namespace boxmend::driver {
namespace {

using Json = nlohmann::ordered_json;

// A text field; empty when absent or not a text.
std::string TextField(const Json& record, const char* key) {
  const auto found = record.find(key);
  if (found == record.end() || !found->is_string()) return std::string();
  return found->get<std::string>();
}

// A count or size field; nullopt when absent or not a whole number of at least 0.
std::optional<std::uint64_t> CountField(const Json& record, const char* key) {
  const auto found = record.find(key);
  if (found == record.end()) return std::nullopt;
  if (found->is_number_unsigned()) return found->get<std::uint64_t>();
  if (found->is_number_integer() && found->get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(found->get<std::int64_t>());
  }
  return std::nullopt;
}

struct Place {
  std::string mailbox;    // the DOS path without its extension
  std::string extension;  // upper-cased
};

// The mailbox a DOS path names, and which of its files; nullopt for a name without an
// extension (a directory).
std::optional<Place> PlaceOf(std::string_view dos_path) {
  const std::size_t slash = dos_path.find_last_of("\\:");
  const std::size_t dot = dos_path.rfind('.');
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) {
    return std::nullopt;
  }
  return Place{base::UpperAscii(dos_path.substr(0, dot)),
               base::UpperAscii(dos_path.substr(dot + 1))};
}

// The files whose erase is one of the mailbox's changes: those that hold its mail.
bool HoldsMail(const std::string& extension) {
  return extension == "FLD" || extension == "BSY" || extension == "BAK" || extension == "WRK";
}

// The events that belong to a mailbox.
bool IsMailboxEvent(const std::string& event) {
  static const char* const kEvents[] = {
      "locked",          "unlocked",      "restored",        "set_aside", "replaced",
      "merged",          "erased",        "ending_repaired", "cut_back",  "message_dropped",
      "header_repaired", "body_repaired", "purged",          "repaired",  "rewrite_abandoned",
      "lock_failed",     "taken_back"};
  for (const char* known : kEvents) {
    if (event == known) return true;
  }
  return false;
}

void AddCount(std::vector<std::pair<std::string, std::uint64_t>>& counts, const std::string& name,
              std::uint64_t count) {
  for (auto& [known, total] : counts) {
    if (known == name) {
      total += count;
      return;
    }
  }
  counts.emplace_back(name, count);
}

}  // namespace

std::uint64_t MailboxChanges::Repaired() const {
  std::uint64_t total = 0;
  for (const auto& [rule, count] : repairs) total += count;
  return total;
}

bool MailboxChanges::Changed() const {
  return TakenOut() > 0 || Repaired() > 0 || bytes_before != bytes_after || unlocked > 0 ||
         merged > 0 || set_aside > 0 || cut_back > 0 || erased > 0 || restored > 0;
}

void MailboxChanges::AddRepairs(const std::string& rule, std::uint64_t count) {
  AddCount(repairs, rule, count);
}

void MailboxChanges::Add(const MailboxChanges& other) {
  aged += other.aged;
  retrieved += other.retrieved;
  deleted += other.deleted;
  if (other.bytes_known) {
    bytes_before += other.bytes_before;
    bytes_after += other.bytes_after;
  }
  for (const auto& [rule, count] : other.repairs) AddRepairs(rule, count);
  unlocked += other.unlocked;
  merged += other.merged;
  set_aside += other.set_aside;
  cut_back += other.cut_back;
  erased += other.erased;
  restored += other.restored;
}

namespace {

// One file of a mailbox (its NAME.FLD or NAME.BSY) as the records tell it.
struct FileSize {
  bool seen = false;      // a record told of it
  bool there = false;     // after the last record
  std::uint64_t now = 0;  // its size after the last record, when there
};

// A count by rule, the rule by its number in the summary's list of rules.
struct RuleCount {
  std::uint32_t rule;
  std::uint64_t count;
};

void AddRule(std::vector<RuleCount>& counts, std::uint32_t rule, std::uint64_t count) {
  for (RuleCount& known : counts) {
    if (known.rule == rule) {
      known.count += count;
      return;
    }
  }
  counts.push_back(RuleCount{rule, count});
}

// Messages taken out, by reason.
struct Taken {
  std::uint64_t aged = 0;
  std::uint64_t retrieved = 0;
  std::uint64_t deleted = 0;
  bool any() const { return aged + retrieved + deleted > 0; }
};

}  // namespace

// Kept small: a store may have a hundred thousand mailboxes, most of them changed.
struct RunSummary::Tracked {
  FileSize folder;
  FileSize busy;
  std::uint64_t bytes_before = 0;
  Taken taken;
  std::vector<RuleCount> repairs;
  std::uint32_t unlocked = 0;
  std::uint32_t merged = 0;
  std::uint32_t set_aside = 0;
  std::uint32_t cut_back = 0;
  std::uint32_t erased = 0;
  std::uint32_t restored = 0;
  bool held = false;      // the run locked it and has not given it back
  bool merging = false;   // merged and not yet unlocked
  char merge_source = 0;  // the extension's first letter of the file a merge appended, whose
                          // erase is the merge's; 0 for none
  Taken pending_taken;    // drops and repairs waiting for their copy to take effect
  std::vector<RuleCount> pending_repairs;
  // The files as they were before the lock in hand, should it be undone.
  FileSize folder_unlocked;
  FileSize busy_unlocked;
  std::uint64_t bytes_before_unlocked = 0;

  FileSize* FileOf(const std::string& extension) {
    if (extension == "FLD") return &folder;
    if (extension == "BSY") return &busy;
    return nullptr;
  }
  // The first record of a file tells what it held before the run.
  void Sight(FileSize* file, std::uint64_t size) {
    if (file == nullptr || file->seen) return;
    file->seen = file->there = true;
    file->now = size;
    bytes_before += size;
  }
  void Resize(FileSize* file, std::optional<std::uint64_t> before,
              std::optional<std::uint64_t> after) {
    if (file == nullptr) return;
    if (before) Sight(file, *before);
    if (after) {
      file->seen = file->there = true;
      file->now = *after;
    }
  }
  // A rename never replaces: a destination not seen yet was not there before it.
  void Rename(FileSize* from, FileSize* to, std::uint64_t size) {
    if (from != nullptr) {
      Sight(from, size);
      from->there = false;
    }
    if (to != nullptr) {
      if (!to->seen) Sight(to, 0);
      to->there = true;
      to->now = size;
    }
  }
  void Forget() {
    pending_taken = Taken{};
    pending_repairs.clear();
  }
  std::uint64_t BytesNow() const {
    return (folder.there ? folder.now : 0) + (busy.there ? busy.now : 0);
  }
  bool Changed() const {
    return taken.any() || !repairs.empty() || bytes_before != BytesNow() || unlocked > 0 ||
           merged > 0 || set_aside > 0 || cut_back > 0 || erased > 0 || restored > 0;
  }
  bool Neutral() const {
    return !held && !merging && !pending_taken.any() && pending_repairs.empty() && !Changed();
  }
};

RunSummary::RunSummary() = default;
RunSummary::~RunSummary() = default;

void RunSummary::Name(const std::string& run_start, bool preview) {
  if (run_start_.empty()) run_start_ = run_start;
  preview_ = preview_ || preview;
}

std::uint32_t RunSummary::RuleNumber(const std::string& rule) {
  for (std::uint32_t i = 0; i < rules_.size(); ++i) {
    if (rules_[i] == rule) return i;
  }
  rules_.push_back(rule);
  return static_cast<std::uint32_t>(rules_.size() - 1);
}

RunSummary::Tracked& RunSummary::TrackedFor(const std::string& mailbox) {
  if (mailbox != in_hand_) {
    PutAway();
    in_hand_ = mailbox;
  }
  return mailboxes_[mailbox];
}

void RunSummary::PutAway() {
  const auto found = mailboxes_.find(in_hand_);
  if (found != mailboxes_.end() && found->second.Neutral()) mailboxes_.erase(found);
}

MailboxChanges RunSummary::Settled(const std::string& mailbox, const Tracked& tracked) const {
  MailboxChanges row;
  row.mailbox = mailbox;
  row.aged = tracked.taken.aged;
  row.retrieved = tracked.taken.retrieved;
  row.deleted = tracked.taken.deleted;
  row.bytes_before = tracked.bytes_before;
  row.bytes_after = tracked.BytesNow();
  row.bytes_known = tracked.folder.seen || tracked.busy.seen;
  for (const RuleCount& count : tracked.repairs) row.AddRepairs(rules_[count.rule], count.count);
  row.unlocked = tracked.unlocked;
  row.merged = tracked.merged;
  row.set_aside = tracked.set_aside;
  row.cut_back = tracked.cut_back;
  row.erased = tracked.erased;
  row.restored = tracked.restored;
  return row;
}

void RunSummary::Add(const Json& record) {
  if (!record.is_object()) return;
  if (run_start_.empty()) run_start_ = TextField(record, "run");
  const auto preview = record.find("preview");
  if (preview != record.end() && preview->is_boolean() && preview->get<bool>()) preview_ = true;
  const std::string event = TextField(record, "event");
  if (event == "index_erased") {
    ++other_.index_files_erased;
    return;
  }
  if (event == "compacted") {
    ++other_.directories_compacted;
    return;
  }
  if (event == "compaction_unfinished") {
    ++other_.compactions_unfinished;
    return;
  }
  if (!IsMailboxEvent(event)) return;
  const std::optional<Place> place = PlaceOf(TextField(record, "dos_path"));
  if (event == "erased" && (!place || !HoldsMail(place->extension))) {
    ++(place && place->extension == "LCK" ? other_.lock_files_erased : other_.other_files_erased);
    return;
  }
  if (!place) return;
  Tracked& tracked = TrackedFor(place->mailbox);
  FileSize* file = tracked.FileOf(place->extension);
  const std::optional<Place> from = PlaceOf(TextField(record, "from_dos_path"));
  FileSize* from_file =
      from && from->mailbox == place->mailbox ? tracked.FileOf(from->extension) : nullptr;
  const std::uint64_t size = CountField(record, "size").value_or(0);
  const std::optional<std::uint64_t> before = CountField(record, "size_before");
  const std::optional<std::uint64_t> after = CountField(record, "size_after");
  if (event == "locked" || event == "unlocked" || event == "restored" || event == "set_aside") {
    if (event == "locked") {
      tracked.folder_unlocked = tracked.folder;
      tracked.busy_unlocked = tracked.busy;
      tracked.bytes_before_unlocked = tracked.bytes_before;
    }
    tracked.Rename(from_file, file, size);
    if (event == "unlocked" && !tracked.held && !tracked.merging) ++tracked.unlocked;
    if (event == "restored") ++tracked.restored;
    if (event == "set_aside") ++tracked.set_aside;
    tracked.held = event == "locked";
    if (event != "locked") tracked.merging = false;
    // A lock begins a new rewrite and a mailbox given back ends one: what waits did not
    // take effect.
    tracked.Forget();
  } else if (event == "replaced" || event == "ending_repaired" || event == "cut_back" ||
             event == "purged" || event == "repaired") {
    tracked.Resize(file, before, after);
    if (event == "ending_repaired") AddRule(tracked.repairs, RuleNumber(kEndingRule), 1);
    if (event == "cut_back") ++tracked.cut_back;
    if (event == "purged") {
      tracked.taken.aged += tracked.pending_taken.aged;
      tracked.taken.retrieved += tracked.pending_taken.retrieved;
      tracked.taken.deleted += tracked.pending_taken.deleted;
      tracked.pending_taken = Taken{};
    }
    if (event == "repaired") {
      for (const RuleCount& count : tracked.pending_repairs) {
        AddRule(tracked.repairs, count.rule, count.count);
      }
      tracked.pending_repairs.clear();
    }
  } else if (event == "merged") {
    tracked.Resize(file, before, after);
    ++tracked.merged;
    tracked.merging = true;
    tracked.merge_source = from_file != nullptr ? from->extension[0] : 0;
  } else if (event == "erased") {
    if (file != nullptr) tracked.Rename(file, nullptr, before.value_or(0));
    if (tracked.merge_source != 0 && file != nullptr &&
        place->extension[0] == tracked.merge_source) {
      tracked.merge_source = 0;
    } else {
      ++tracked.erased;
    }
  } else if (event == "message_dropped") {
    const std::string reason = TextField(record, "reason");
    if (reason == "expired") ++tracked.pending_taken.aged;
    if (reason == "expired_retrieved") ++tracked.pending_taken.retrieved;
    if (reason == "deleted") ++tracked.pending_taken.deleted;
  } else if (event == "header_repaired" || event == "body_repaired") {
    AddRule(tracked.pending_repairs, RuleNumber(TextField(record, "rule")), 1);
  } else if (event == "rewrite_abandoned") {
    tracked.Forget();
  } else if (event == "lock_failed" || TextField(record, "taken_back") == "locked") {
    // A lock whose rename failed, or one the journal took back again (the mailbox given
    // back unchanged): the mailbox is as it was before it, as if it had never been.
    if (tracked.held) {
      tracked.folder = tracked.folder_unlocked;
      tracked.busy = tracked.busy_unlocked;
      tracked.bytes_before = tracked.bytes_before_unlocked;
    }
    tracked.held = false;
    tracked.Forget();
  }
}

void RunSummary::ForEachRow(const std::function<void(const MailboxChanges&)>& row) const {
  for (const auto& [mailbox, tracked] : mailboxes_) {
    if (tracked.Changed()) row(Settled(mailbox, tracked));
  }
}

std::vector<MailboxChanges> RunSummary::Rows() const {
  std::vector<MailboxChanges> rows;
  ForEachRow([&](const MailboxChanges& row) { rows.push_back(row); });
  return rows;
}

RunTotals RunSummary::Totals() const {
  RunTotals totals = other_;
  ForEachRow([&](const MailboxChanges& row) {
    totals.changes.Add(row);
    ++totals.mailboxes;
  });
  return totals;
}

}  // namespace boxmend::driver

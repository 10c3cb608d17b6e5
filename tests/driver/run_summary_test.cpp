/*
 * Feeds hand-made journal records to RunSummary one at a time and checks the row it keeps for each
 * mailbox and the totals over them. Record, Rename and Sizes build the records, RowsOf plays a
 * list of them into a fresh summary, and Shown turns each row into one line that a case can spell
 * out. The order of the records matters throughout: drops and repairs are told before the record
 * that shows whether their copy took effect, so the same drop counts in one sequence and not in
 * another.
 */
#include "driver/run_summary.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace boxmend::driver {
namespace {

using Json = nlohmann::ordered_json;

// Records in the journal's own words, with the mailbox's directory C:\P\ put in front of
// every path ("A.FLD" stands for C:\P\A.FLD).
Json Record(const std::string& event, const std::string& file, Json fields = Json::object()) {
  // A list of pairs that each begin with a string becomes a JSON object, here and in the braces
  // that callers pass as fields. The run is the same in each record, so one list always tells of a
  // single run.
  Json record = {{"run", "2027-01-04T10:00:00+00:00"},
                 {"event", event},
                 {"dos_path", "C:\\P\\" + file},
                 {"host_path", "/s/p/" + file}};
  // Only from_dos_path gets the directory in front, as it is the one extra field here that holds a
  // path; it must be a string, since get would throw on another type. Other values go in
  // unchanged, which lets a case pass a wrong type such as {"size", "big"}.
  for (auto& [key, value] : fields.items()) {
    record[key] = key == "from_dos_path" ? Json("C:\\P\\" + value.get<std::string>()) : value;
  }
  return record;
}

// The new name comes first, as the record's own path, and the old one second: Rename("locked",
// "A.BSY", "A.FLD", 900) tells that A.FLD of 900 bytes became A.BSY.
Json Rename(const std::string& event, const std::string& to, const std::string& from,
            std::uint64_t size) {
  return Record(event, to, {{"from_dos_path", from}, {"size", size}});
}

// For events that tell of a file rewritten under the same name, hence two sizes where Rename has
// one.
Json Sizes(const std::string& event, const std::string& file, std::uint64_t before,
           std::uint64_t after) {
  return Record(event, file, {{"size_before", before}, {"size_after", after}});
}

// What a row says, in one line: "A aged 1 retrieved 0 deleted 0 bytes 10->4 ...".
std::string Shown(const MailboxChanges& row) {
  // The three numbers after "taken" are aged, retrieved and deleted, so a row can read "A taken
  // 1/1/2 bytes 900->300". Only the last part of the mailbox's path is kept: C:\P\A gives A.
  // Without a backslash, rfind gives npos, and adding 1 wraps to 0, which keeps the whole name.
  std::string text =
      row.mailbox.substr(row.mailbox.rfind('\\') + 1) + " taken " + std::to_string(row.aged) + "/" +
      std::to_string(row.retrieved) + "/" + std::to_string(row.deleted) + " bytes " +
      (row.bytes_known ? std::to_string(row.bytes_before) + "->" + std::to_string(row.bytes_after)
                       : "unknown");
  // The rules come in the order the row holds them, so the expected lines fix that order too. A
  // repaired ending is also counted here, under the rule "ending", and not among the changes
  // below.
  for (const auto& [rule, count] : row.repairs) text += " " + rule + "=" + std::to_string(count);
  const std::pair<const char*, std::uint64_t> others[] = {
      {"unlocked", row.unlocked}, {"merged", row.merged}, {"set_aside", row.set_aside},
      {"cut_back", row.cut_back}, {"erased", row.erased}, {"restored", row.restored}};
  for (const auto& [name, count] : others) {
    // Counts of zero are left out, so an expected line that names no change also asserts that none
    // of these was counted.
    if (count > 0) text += std::string(" ") + name + "=" + std::to_string(count);
  }
  return text;
}

// Each call starts from an empty summary, so nothing that waits at the end of one case can leak
// into the next.
std::vector<std::string> RowsOf(const std::vector<Json>& records) {
  RunSummary summary;
  for (const Json& record : records) summary.Add(record);
  std::vector<std::string> rows;
  for (const MailboxChanges& row : summary.Rows()) rows.push_back(Shown(row));
  return rows;
}

// The records of one run in journal order, and the lines that Shown must give for its rows. Empty
// rows mean that no mailbox may be reported as changed.
struct TallyCase {
  const char* name;
  std::vector<Json> records;
  std::vector<std::string> rows;
};

// Drops and repairs wait until their copy is in place. After "purged" or "repaired" they count;
// "rewrite_abandoned", or an unlock before the copy took the mailbox's place, discards them. An
// unlock that ends a lock of the same run is no change of its own. With no lock before it, or
// after "taken_back" or "lock_failed" undid that lock, it counts as unlocked=1.
TEST(RunSummaryTest, CountsWhatTookEffect) {
  // A row's bytes run from the first size known to the last: repairs from 500 to 480 and then 480
  // to 470 give 500->470. In that case empty_address counts 3, two from the first copy and one
  // from the last, while date_offset and neutered_link belong to the copy given up. The merge adds
  // both files for its start, 215 + 214 = 429, and ends at 430.
  const TallyCase cases[] = {
      {"a purge whose copy took the mailbox's place",
       {Rename("locked", "A.BSY", "A.FLD", 900),
        Record("message_dropped", "A.BSY", {{"reason", "expired"}}),
        Record("message_dropped", "A.BSY", {{"reason", "expired_retrieved"}}),
        Record("message_dropped", "A.BSY", {{"reason", "deleted"}}),
        Record("message_dropped", "A.BSY", {{"reason", "deleted"}}),
        Sizes("replaced", "A.BSY", 900, 300), Sizes("purged", "A.BSY", 900, 300),
        Rename("unlocked", "A.FLD", "A.BSY", 300)},
       {"A taken 1/1/2 bytes 900->300"}},
      {"a purge given up: its drops never took effect",
       {Rename("locked", "A.BSY", "A.FLD", 900),
        Record("message_dropped", "A.BSY", {{"reason", "expired"}}),
        Rename("unlocked", "A.FLD", "A.BSY", 900), Record("rewrite_abandoned", "A.FLD")},
       {}},
      {"drops of a copy that never took the mailbox's place, the mailbox given back",
       {Rename("locked", "A.BSY", "A.FLD", 900),
        Record("message_dropped", "A.BSY", {{"reason", "deleted"}}),
        Rename("unlocked", "A.FLD", "A.BSY", 900)},
       {}},
      {"scan repairs count once their copy is in place; those of a copy given up never",
       {Rename("locked", "A.BSY", "A.FLD", 500),
        Record("header_repaired", "A.BSY", {{"rule", "duplicate_to"}}),
        Record("header_repaired", "A.BSY", {{"rule", "empty_address"}}),
        Record("body_repaired", "A.BSY", {{"rule", "empty_address"}}),
        Sizes("replaced", "A.BSY", 500, 480), Sizes("repaired", "A.BSY", 500, 480),
        Rename("unlocked", "A.FLD", "A.BSY", 480), Rename("locked", "A.BSY", "A.FLD", 480),
        Record("header_repaired", "A.BSY", {{"rule", "date_offset"}}),
        Record("rewrite_abandoned", "A.FLD"),
        Record("body_repaired", "A.BSY", {{"rule", "neutered_link"}}),
        Rename("unlocked", "A.FLD", "A.BSY", 480), Rename("locked", "A.BSY", "A.FLD", 480),
        Record("header_repaired", "A.BSY", {{"rule", "empty_address"}}),
        Sizes("replaced", "A.BSY", 480, 470), Sizes("repaired", "A.BSY", 480, 470)},
       {"A taken 0/0/0 bytes 500->470 duplicate_to=1 empty_address=3"}},
      {"drops of a purge given up do not count in the next one",
       {Rename("locked", "A.BSY", "A.FLD", 900),
        Record("message_dropped", "A.BSY", {{"reason", "expired"}}),
        Record("rewrite_abandoned", "A.FLD"),
        Record("message_dropped", "A.BSY", {{"reason", "deleted"}}),
        Sizes("replaced", "A.BSY", 900, 800), Sizes("purged", "A.BSY", 900, 800)},
       {"A taken 0/0/1 bytes 900->800"}},
      {"a locked and unlocked mailbox that nothing changed has no row",
       {Rename("locked", "A.BSY", "A.FLD", 10), Rename("unlocked", "A.FLD", "A.BSY", 10)},
       {}},
      {"a busy file left by a crash, unlocked",
       {Record("erased", "A.LCK", {{"size_before", 0}}), Rename("unlocked", "A.FLD", "A.BSY", 70)},
       {"A taken 0/0/0 bytes 70->70 unlocked=1"}},
      {"a dual state merged: the unlock and the erase are the merge's",
       {Record("merged", "A.BSY",
               {{"from_dos_path", "A.FLD"}, {"size_before", 215}, {"size_after", 430}}),
        Record("erased", "A.FLD", {{"size_before", 214}}),
        Rename("unlocked", "A.FLD", "A.BSY", 430)},
       {"A taken 0/0/0 bytes 429->430 merged=1"}},
      {"set aside: the mail leaves the mailbox's files",
       {Rename("locked", "A.BSY", "A.FLD", 40), Rename("set_aside", "A.BAD", "A.BSY", 40)},
       {"A taken 0/0/0 bytes 40->0 set_aside=1"}},
      {"a copy left without its mailbox restored",
       {Rename("restored", "A.FLD", "A.WRK", 55)},
       {"A taken 0/0/0 bytes 0->55 restored=1"}},
      {"an empty mailbox and a copy beside another erased",
       {Record("erased", "A.FLD", {{"size_before", 0}}),
        Record("erased", "B.BAK", {{"size_before", 12}})},
       {"A taken 0/0/0 bytes 0->0 erased=1", "B taken 0/0/0 bytes unknown erased=1"}},
      {"an ending repaired and a start cut back",
       {Rename("locked", "A.BSY", "A.FLD", 40), Sizes("ending_repaired", "A.BSY", 40, 41),
        Rename("unlocked", "A.FLD", "A.BSY", 41), Rename("locked", "B.BSY", "B.FLD", 30),
        Sizes("replaced", "B.BSY", 30, 20), Sizes("cut_back", "B.BSY", 30, 20),
        Rename("unlocked", "B.FLD", "B.BSY", 20)},
       {"A taken 0/0/0 bytes 40->41 ending=1", "B taken 0/0/0 bytes 30->20 cut_back=1"}},
      {"a mailbox met again after others keeps what it did first",
       {Record("erased", "A.LCK", {{"size_before", 0}}), Rename("unlocked", "A.FLD", "A.BSY", 90),
        Rename("locked", "B.BSY", "B.FLD", 5), Rename("unlocked", "B.FLD", "B.BSY", 5),
        Rename("locked", "A.BSY", "A.FLD", 90),
        Record("message_dropped", "A.BSY", {{"reason", "expired"}}),
        Sizes("replaced", "A.BSY", 90, 30), Sizes("purged", "A.BSY", 90, 30),
        Rename("unlocked", "A.FLD", "A.BSY", 30)},
       {"A taken 1/0/0 bytes 90->30 unlocked=1"}},
      {"a lock taken back, or whose rename failed, is undone",
       {Rename("locked", "A.BSY", "A.FLD", 60),
        Record("taken_back", "A.BSY", {{"taken_back", "locked"}}),
        Rename("unlocked", "A.FLD", "A.BSY", 60), Rename("locked", "B.BSY", "B.FLD", 70),
        Record("lock_failed", "B.FLD"), Rename("unlocked", "B.FLD", "B.BSY", 70)},
       {"A taken 0/0/0 bytes 60->60 unlocked=1", "B taken 0/0/0 bytes 70->70 unlocked=1"}},
      {"files of no mailbox, index files and compaction moves make no row",
       {Record("index_erased", "A.IDX", {{"size_before", 7}}),
        Record("erased", "BOXMEND.TMP", {{"size_before", 9}}),
        Rename("moved", "A.FLD", "A.FLD", 40), Record("directory_moved", "P.BAK"),
        Record("compacted", "P")},
       {}},
      {"fields of the wrong type and unknown events change nothing",
       {Json::array({1, 2}), Json("text"), Json::object(),
        Record("locked", "A.BSY", {{"from_dos_path", "A.FLD"}, {"size", "big"}}),
        Record("message_dropped", "A.BSY", {{"reason", 7}}),
        Record("replaced", "A.BSY", {{"size_before", -5}, {"size_after", 1.5}}),
        Record("kept_for_later", "A.BSY", {{"size", 4}}), Record("purged", "A.BSY"),
        Record("unlocked", "A.FLD", {{"from_dos_path", "A.BSY"}, {"size", nullptr}})},
       {}},
  };
  // The case's name labels a failure, and EXPECT_EQ lets the remaining cases run after one.
  for (const TallyCase& c : cases) EXPECT_EQ(RowsOf(c.records), c.rows) << c.name;
}

// One purged mailbox, A, and one erased for being empty, B, make two rows. The other erased files
// hold no mail and must raise their own counters without adding a mailbox or raising the count of
// erased ones.
TEST(RunSummaryTest, TotalsSumTheRowsAndCountWhatHoldsNoMail) {
  RunSummary summary;
  // In a range-for these braces make a list of Json values, one for each record, and not a single
  // JSON array.
  for (const Json& record :
       {Rename("locked", "A.BSY", "A.FLD", 100),
        Record("message_dropped", "A.BSY", {{"reason", "expired"}}),
        Sizes("replaced", "A.BSY", 100, 40), Sizes("purged", "A.BSY", 100, 40),
        Rename("unlocked", "A.FLD", "A.BSY", 40), Record("erased", "B.FLD", {{"size_before", 0}}),
        Record("erased", "B.LCK", {{"size_before", 0}}),
        Record("index_erased", "B.IDX", {{"size_before", 3}}),
        Record("erased", "OLD.TMP", {{"size_before", 3}}), Record("compacted", "P"),
        Record("compaction_unfinished", "Q")}) {
    summary.Add(record);
  }
  const RunTotals totals = summary.Totals();
  EXPECT_EQ(totals.mailboxes, 2u);
  EXPECT_EQ(totals.changes.aged, 1u);
  // All the bytes are A's, 100 before and 40 after, since B's file was empty and adds 0.
  EXPECT_EQ(totals.changes.bytes_before, 100u);
  EXPECT_EQ(totals.changes.bytes_after, 40u);
  // B.FLD alone. B.LCK, B.IDX and OLD.TMP are erased as well, but show up in the three file
  // counters below.
  EXPECT_EQ(totals.changes.erased, 1u);
  EXPECT_EQ(totals.index_files_erased, 1u);
  EXPECT_EQ(totals.lock_files_erased, 1u);
  EXPECT_EQ(totals.other_files_erased, 1u);
  EXPECT_EQ(totals.directories_compacted, 1u);
  EXPECT_EQ(totals.compactions_unfinished, 1u);
  // Taken from the records' "run" field, as Name was not called on this summary. None of them has
  // a "preview" field, which leaves it an ordinary run.
  EXPECT_EQ(summary.run_start(), "2027-01-04T10:00:00+00:00");
  EXPECT_FALSE(summary.preview());
}

TEST(RunSummaryTest, IsAPreviewWhenItsRecordsSaySo) {
  RunSummary summary;
  Json record = Record("erased", "A.FLD", {{"size_before", 0}});
  // A JSON boolean, set on the record itself, as Record has no argument for it.
  record["preview"] = true;
  summary.Add(record);
  EXPECT_TRUE(summary.preview());
  // A summary can also be told its run by Name, with no record added, so that a run that wrote no
  // records still has a start and a kind.
  RunSummary named;
  named.Name("2027-01-04T11:00:00+00:00", true);
  EXPECT_EQ(named.run_start(), "2027-01-04T11:00:00+00:00");
  EXPECT_TRUE(named.preview());
}

}  // namespace
}  // namespace boxmend::driver

/*
 * Checks how a mailbox changes state by renaming: a test puts small files on a temporary drive,
 * calls Box with an option and a DOS path, then looks at what the host directory holds. The first
 * tests check names, contents, answers and console lines. The journal tests start a JournalGuard
 * before the state change, because the records are what they compare: which event, which two
 * paths, what size. Table cases get a fresh drive each, so no case sees another's files; the steps
 * of the spelling test instead build on each other and must stay in order.
 */
#include "mailbox/mailbox_state.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/console.h"
#include "base/run_options.h"
#include "filesys/change_journal.h"
#include "filesys/console_capture.h"
#include "filesys/dos_file.h"
#include "filesys/file_info.h"
#include "filesys/removal.h"
#include "journal_records.h"
#include "test_support.h"

namespace boxmend::mailbox {
namespace {

using boxmend::testing::ConsoleCapture;
using boxmend::testing::JournalGuard;
using boxmend::testing::ReadJournal;
using boxmend::testing::TempDrive;
using filesys::DosFile;
using filesys::EraseFile;
using filesys::FileInfo;
using filesys::JournalRecord;
using nlohmann::json;

// Companion works on characters, not on the dot: the last three go and the new extension is
// appended. "C:\POP\JO.F" loses "O.F", leaving "C:\POP\J", so "BSY" gives "C:\POP\JBSY". A path
// shorter than three characters is replaced whole, as "AB" shows.
TEST(CompanionTest, ReplacesTheLastThreeCharacters) {
  struct Case {
    const char* path;
    const char* extension;
    const char* companion;
  } cases[] = {
      {"C:\\POP\\JOHN.FLD", "BSY", "C:\\POP\\JOHN.BSY"},
      {"JOHN.FLD", "LCK", "JOHN.LCK"},
      {"C:\\POP\\JO.F", "BSY", "C:\\POP\\JBSY"},  // a short extension loses name characters
      {"AB", "FLD", "FLD"},
  };
  for (const Case& c : cases) EXPECT_EQ(Companion(c.path, c.extension), c.companion) << c.path;
}

// The lock marker is there before the lock and does not stop it; it is the unlock that removes it.
TEST(BoxTest, LockAndUnlockRenameTheMailbox) {
  TempDrive drive;
  drive.write("POP/JOHN.FLD", "From a\n");
  drive.write("POP/JOHN.LCK", "");
  EXPECT_TRUE(Box(kBoxLock, "C:\\POP\\JOHN.FLD"));
  EXPECT_TRUE(drive.exists("POP/JOHN.BSY"));
  EXPECT_FALSE(drive.exists("POP/JOHN.FLD"));
  EXPECT_TRUE(Box(kBoxUnlock, "C:\\POP\\JOHN.BSY"));
  EXPECT_EQ(drive.read("POP/JOHN.FLD"), "From a\n");
  EXPECT_FALSE(drive.exists("POP/JOHN.LCK"));
  EXPECT_FALSE(drive.exists("POP/JOHN.BSY"));
}

// The host's spelling survives every state change; a lower-case extension stays lower-case.
TEST(BoxTest, StateChangesKeepTheHostSpelling) {
  TempDrive drive;
  drive.write("POP/alice.fld", "From a\n");
  drive.write("POP/alice.lck", "");
  drive.write("POP/Bob.Fld", "From b\n");
  // Each step starts from the name the one before it left: alice goes .fld, .bsy, .fld, .bad.
  // Bob.Fld shows the other half of the extension rule: a mixed-case extension is followed by an
  // upper-case one, while the name part keeps its spelling.
  struct Step {
    int option;
    const char* path;  // as the program spells it
    const char* host;  // what the host holds afterwards
  } steps[] = {
      {kBoxLock, "C:\\POP\\ALICE.FLD", "POP/alice.bsy"},
      {kBoxUnlock, "C:\\POP\\ALICE.BSY", "POP/alice.fld"},
      {kBoxMarkBad, "C:\\POP\\ALICE.FLD", "POP/alice.bad"},
      {kBoxMakeBusy, "C:\\POP\\BOB.FLD", "POP/Bob.BSY"},
      {kBoxActivate, "C:\\POP\\BOB.BSY", "POP/Bob.FLD"},
  };
  for (const Step& step : steps) {
    EXPECT_TRUE(Box(step.option, step.path)) << step.path;
    const std::filesystem::path host = drive.host(step.host);
    // The names are read from the directory and compared exactly, so a file that differs from the
    // expected name only in case does not count.
    bool spelled = false;
    for (const auto& entry : std::filesystem::directory_iterator(host.parent_path())) {
      spelled = spelled || entry.path().filename() == host.filename();
    }
    EXPECT_TRUE(spelled) << step.host;
  }
  // Erased by the second step, the unlock, although the path given there was in upper case.
  EXPECT_FALSE(drive.exists("POP/alice.lck"));
}

// Holds successes as well as refusals. The directory is "pop" on the host but "POP" in the paths,
// so each case also depends on names being matched without regard to case. In "dual state unlock"
// the marker is gone although the answer is false: the unlock erases it before it finds the
// destination taken, and that is not undone.
TEST(BoxTest, FailureTable) {
  struct Case {
    const char* name;
    std::vector<const char*> files;  // the mailbox directory before, "pop/" left out
    int option;
    const char* path;
    bool answer;
    const char* lines;
    std::vector<const char*> after;  // every file afterwards, in host spelling
  } cases[] = {
      {"dual state unlock",
       {"JOHN.BSY", "JOHN.FLD", "JOHN.LCK"},
       kBoxUnlock,
       "JOHN.BSY",
       false,
       "[V]   Rename destination file name already exists.\r\n[V]   (C:\\POP\\JOHN.FLD)\r\n",
       {"JOHN.BSY", "JOHN.FLD"}},
      {"unlock without LCK", {"JOHN.BSY"}, kBoxUnlock, "JOHN.BSY", true, "", {"JOHN.FLD"}},
      {"missing file",
       {"JOHN.FLD"},
       kBoxLock,
       "JOHN.BSY",
       false,
       "[V]   File not found C:\\POP\\JOHN.BSY\r\n",
       {"JOHN.FLD"}},
      {"activate onto a folder file",
       {"JOHN.BAK", "JOHN.FLD"},
       kBoxActivate,
       "JOHN.BAK",
       false,
       "[V]   Rename destination file name already exists.\r\n[V]   (C:\\POP\\JOHN.FLD)\r\n",
       {"JOHN.BAK", "JOHN.FLD"}},
      {"activate",
       {"JOHN.BAK", "JOHN.BSY"},
       kBoxActivate,
       "JOHN.BAK",
       true,
       "",
       {"JOHN.BSY", "JOHN.FLD"}},
      {"unknown option",
       {"JOHN.FLD", "JOHN.LCK"},
       9,
       "JOHN.FLD",
       false,
       "[V] >> Programmer error: unknown case option in Box function!\r\n",
       {"JOHN.FLD", "JOHN.LCK"}},
      {"make busy", {"JOHN.WRK"}, kBoxMakeBusy, "JOHN.WRK", true, "", {"JOHN.BSY"}},
      {"mark bad", {"JOHN.BSY"}, kBoxMarkBad, "JOHN.BSY", true, "", {"JOHN.BAD"}},
      {"unlock of any extension", {"JOHN.XYZ"}, kBoxUnlock, "JOHN.XYZ", true, "", {"JOHN.FLD"}},
      {"lock of a busy file",
       {"JOHN.BSY"},
       kBoxLock,
       "JOHN.BSY",
       false,
       "[V]   Rename destination file name already exists.\r\n[V]   (C:\\POP\\JOHN.BSY)\r\n",
       {"JOHN.BSY"}},
      {"destination in other case",
       {"JOHN.BSY", "john.fld"},
       kBoxUnlock,
       "JOHN.BSY",
       false,
       "[V]   Rename destination file name already exists.\r\n[V]   (C:\\POP\\JOHN.FLD)\r\n",
       {"JOHN.BSY", "john.fld"}},
      {"read-only mailbox", {"RO.FLD"}, kBoxLock, "RO.FLD", true, "", {"RO.BSY"}},
  };
  for (const Case& c : cases) {
    TempDrive drive;
    for (const char* file : c.files) drive.write(std::string("pop/") + file, file);
    // A file named RO.* is made read-only: DOS renames those too.
    for (const char* file : c.files) {
      // Searching backwards from position 0 can match only at the start, so this is a prefix test.
      if (std::string(file).rfind("RO.", 0) == 0) {
        std::filesystem::permissions(drive.host(std::string("pop/") + file),
                                     std::filesystem::perms::owner_read);
      }
    }
    ConsoleCapture console(true, false);
    EXPECT_EQ(Box(c.option, std::string("C:\\POP\\") + c.path), c.answer) << c.name;
    std::string lines = console.Take();
    // Unlock's erase of the lock marker writes its own lines; only Box's own are compared.
    std::string own;
    // Takes one line per pass, its line feed included. It counts on the captured text ending in a
    // line feed: end is then one past it, and the last pass brings at to lines.size().
    for (std::size_t at = 0; at < lines.size();) {
      std::size_t end = lines.find('\n', at) + 1;
      std::string line = lines.substr(at, end - at);
      if (line.find("Erasing file") == std::string::npos) own += line;
      at = end;
    }
    EXPECT_EQ(own, c.lines) << c.name;
    std::vector<std::string> after;
    for (const auto& entry : std::filesystem::directory_iterator(drive.host("pop"))) {
      after.push_back(entry.path().filename().string());
    }
    // A directory is iterated in no set order. The lists in the table must be in byte order too,
    // where capitals sort before small letters: "JOHN.BSY" before "john.fld".
    std::sort(after.begin(), after.end());
    // The whole listing is compared, so a file left over or created on the way fails the case as
    // well.
    EXPECT_EQ(after, std::vector<std::string>(c.after.begin(), c.after.end())) << c.name;
  }
}

// Different contents tell which file was renamed; names alone would not show a swap. The busy file
// beside the copy is no obstacle, since only JOHN.FLD is the destination.
TEST(BoxTest, ContentTravelsWithTheName) {
  TempDrive drive;
  drive.write("pop/JOHN.BAK", "rewritten");
  drive.write("pop/JOHN.BSY", "original");
  ASSERT_TRUE(Box(kBoxActivate, "C:\\POP\\JOHN.BAK"));
  EXPECT_EQ(drive.read("pop/JOHN.FLD"), "rewritten");
  EXPECT_EQ(drive.read("pop/JOHN.BSY"), "original");
}

// For the same option the event depends on the file renamed: activating JOHN.BSY is "unlocked",
// activating JOHN.BAK is "restored". dos_path is the name after the rename, from_dos_path the one
// before.
TEST(StateJournalTest, StateChangesNameBothFilesAndTheSize) {
  struct Case {
    const char* name;
    std::vector<const char*> files;  // in pop/, each holding "From a\n"
    int option;
    const char* path;
    std::vector<std::pair<const char*, const char*>> records;  // event, DOS path
  } cases[] = {
      {"lock", {"JOHN.FLD"}, kBoxLock, "JOHN.FLD", {{"locked", "JOHN.BSY"}}},
      {"unlock with its marker",
       {"JOHN.BSY", "JOHN.LCK"},
       kBoxUnlock,
       "JOHN.BSY",
       {{"erased", "JOHN.LCK"}, {"unlocked", "JOHN.FLD"}}},
      {"busy file activated", {"JOHN.BSY"}, kBoxActivate, "JOHN.BSY", {{"unlocked", "JOHN.FLD"}}},
      {"copy activated", {"JOHN.BAK"}, kBoxActivate, "JOHN.BAK", {{"restored", "JOHN.FLD"}}},
      {"work copy made busy", {"JOHN.WRK"}, kBoxMakeBusy, "JOHN.WRK", {{"restored", "JOHN.BSY"}}},
      {"set aside", {"JOHN.BSY"}, kBoxMarkBad, "JOHN.BSY", {{"set_aside", "JOHN.BAD"}}},
      {"refused: destination taken", {"JOHN.BSY", "JOHN.FLD"}, kBoxActivate, "JOHN.BSY", {}},
      {"refused: missing", {}, kBoxLock, "JOHN.FLD", {}},
  };
  for (const Case& c : cases) {
    TempDrive drive;
    for (const char* file : c.files) drive.write(std::string("pop/") + file, "From a\n");
    // Declared after the drive and so destroyed before it: the journal is ended while the
    // directory holding its file is still there.
    JournalGuard journal(drive.root() / "journal.jsonl");
    ConsoleCapture console;
    // The answer is not checked here; a refused change shows by leaving no record.
    Box(c.option, std::string("C:\\POP\\") + c.path);
    const std::vector<json> records = journal.Records();
    // Must stop the test on a mismatch, because the loop below indexes c.records by the number of
    // records read.
    ASSERT_EQ(records.size(), c.records.size()) << c.name;
    for (std::size_t i = 0; i < records.size(); ++i) {
      const std::string dos_path = std::string("C:\\POP\\") + c.records[i].second;
      EXPECT_EQ(records[i]["event"], c.records[i].first) << c.name;
      EXPECT_EQ(records[i]["dos_path"], dos_path) << c.name;
      EXPECT_EQ(records[i]["host_path"],
                drive.host(std::string("pop/") + c.records[i].second).string())
          << c.name;
    }
    // Only a rename has a source to compare. Refused cases end here, as back() needs at least one
    // record.
    if (records.empty() || records.back()["event"] == "erased") continue;
    EXPECT_EQ(records.back()["from_dos_path"], std::string("C:\\POP\\") + c.path) << c.name;
    EXPECT_EQ(records.back()["from_host_path"], drive.host(std::string("pop/") + c.path).string())
        << c.name;
    // "From a\n" is 7 bytes.
    EXPECT_EQ(records.back()["size"], 7) << c.name;
  }
}

TEST(StateJournalTest, FilesTheRunMadeAreJournaledOnlyWhenTheyBecomeTheMailbox) {
  TempDrive drive;
  // Put there by the test directly, not through DosFile, so to the journal it is a file the run
  // did not make.
  drive.write("pop/OLD.BAK", "old copy");
  JournalGuard journal(drive.root() / "journal.jsonl");
  ConsoleCapture console;
  // Made and erased by the run itself: neither step may leave a record.
  DosFile::Create("C:\\POP\\GONE.BAK").Close();
  EXPECT_TRUE(EraseFile("C:\\POP\\GONE.BAK"));
  {
    DosFile copy = DosFile::Create("C:\\POP\\JOHN.BAK");
    copy.Write("From b\n");
    copy.Close();
  }
  EXPECT_TRUE(Box(kBoxActivate, "C:\\POP\\JOHN.BAK"));
  EXPECT_TRUE(EraseFile("C:\\POP\\OLD.BAK"));
  // Once it is the mailbox, it is no longer the run's own: its erase is journaled.
  EXPECT_TRUE(EraseFile("C:\\POP\\JOHN.FLD"));
  const std::vector<json> records = journal.Records();
  // One record each for the activation of JOHN.BAK, the erase of OLD.BAK ("old copy", 8 bytes) and
  // the erase of JOHN.FLD. Creating and writing JOHN.BAK adds none.
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0]["event"], "restored");
  EXPECT_EQ(records[0]["size"], 7);
  EXPECT_EQ(records[1]["dos_path"], "C:\\POP\\OLD.BAK");
  EXPECT_EQ(records[1]["size_before"], 8);
  EXPECT_EQ(records[2]["dos_path"], "C:\\POP\\JOHN.FLD");
  EXPECT_EQ(records[2]["event"], "erased");
}

// A mailbox locked and given back with nothing done to it leaves no record; anything
// journaled in between, by this run or by another writer of the file, keeps both.
TEST(StateJournalTest, LockAndUnlockOfAnUnchangedMailboxLeaveNoRecord) {
  struct Case {
    const char* name;
    const char* file;  // in pop/, holding "From a\n"
    int lock;
    const char* between;  // "": nothing; "record"; "lck": a lock marker the unlock erases;
                          // "other": another writer appends a line
    std::vector<const char*> events;
  } cases[] = {
      {"nothing between", "JOHN.FLD", kBoxLock, "", {}},
      {"a change between",
       "JOHN.FLD",
       kBoxLock,
       "record",
       {"locked", "ending_repaired", "unlocked"}},
      {"marker erased", "JOHN.FLD", kBoxLock, "lck", {"locked", "erased", "unlocked"}},
      {"another writer", "JOHN.FLD", kBoxLock, "other", {"locked", "other", "unlocked"}},
      {"a copy restored", "JOHN.WRK", kBoxMakeBusy, "", {"restored", "unlocked"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDrive drive;
    drive.write(std::string("pop/") + c.file, "From a\n");
    const std::filesystem::path file = drive.root() / "journal.jsonl";
    JournalGuard journal(file);
    ConsoleCapture console;
    ASSERT_TRUE(Box(c.lock, std::string("C:\\POP\\") + c.file));
    // Written before the rename, so it is there while the mailbox is held.
    ASSERT_EQ(ReadJournal(file).size(), 1u);
    // Made a string so that the comparisons below look at the text; on the table's char pointers
    // == would compare addresses.
    const std::string between = c.between;
    if (between == "record") JournalRecord("ending_repaired", "C:\\POP\\JOHN.BSY").Write();
    if (between == "lck") drive.write("pop/JOHN.LCK", "");
    if (between == "other") {
      // The block closes the stream, so the foreign line is in the file before the unlock runs.
      std::ofstream out(file, std::ios::binary | std::ios::app);
      out << "{\"event\":\"other\"}\n";
    }
    // With nothing between, this takes the "locked" record back out of the file. After
    // kBoxMakeBusy the first record is "restored", not "locked", so there both stay.
    ASSERT_TRUE(Box(kBoxUnlock, "C:\\POP\\JOHN.BSY"));
    std::vector<std::string> events;
    for (const json& record : journal.Records()) events.push_back(record["event"]);
    EXPECT_EQ(events, std::vector<std::string>(c.events.begin(), c.events.end()));
    EXPECT_TRUE(drive.exists("pop/JOHN.FLD"));
  }
}

// The file ends up empty, but a tap has already been told of the lock. It therefore gets a second
// record, "taken_back", naming the withdrawn event, and no "unlocked".
TEST(StateJournalTest, ATapHearsOfALockTheJournalTookBack) {
  TempDrive drive;
  drive.write("pop/JOHN.FLD", "From a\n");
  JournalGuard journal(drive.root() / "journal.jsonl");
  std::vector<std::string> tapped;
  filesys::SetJournalTap([&](const nlohmann::ordered_json& record) {
    // A missing field reads as "", which is why the expected "locked" entry ends in a blank: it
    // has no taken_back field.
    tapped.push_back(record.value("event", "") + " " + record.value("dos_path", "") + " " +
                     record.value("taken_back", ""));
  });
  ASSERT_TRUE(Box(kBoxLock, "C:\\POP\\JOHN.FLD"));
  ASSERT_TRUE(Box(kBoxUnlock, "C:\\POP\\JOHN.BSY"));
  EXPECT_TRUE(journal.Records().empty());
  EXPECT_EQ(tapped, (std::vector<std::string>{"locked C:\\POP\\JOHN.BSY ",
                                              "taken_back C:\\POP\\JOHN.BSY locked"}));
}

}  // namespace
}  // namespace boxmend::mailbox

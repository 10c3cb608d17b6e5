#include "filesys/change_journal.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <time.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "console_capture.h"
#include "filesys/dos_file.h"
#include "filesys/host_faults.h"
#include "filesys/removal.h"
#include "journal_records.h"
#include "test_support.h"

namespace boxmend::filesys {
namespace {

using boxmend::testing::ConsoleCapture;
using boxmend::testing::JournalGuard;
using boxmend::testing::ReadJournal;
using boxmend::testing::SmallDisk;
using boxmend::testing::TempDrive;
using nlohmann::json;

// The fields of a record that tell what it did, the run's start left out.
json WhatItDid(json record) {
  // The start time differs between runs and would defeat an exact comparison. The record is a
  // copy, so the caller's own keeps the field.
  record.erase("run");
  return record;
}

TEST(ChangeJournalTest, EveryRecordCarriesTheRunStartAndBothPathsFirst) {
  TempDrive drive;
  drive.write("pop/john.idx", "index");
  JournalGuard journal(drive.root() / "journal.jsonl");
  EXPECT_TRUE(EraseFile("C:\\POP\\JOHN.IDX"));
  JournalRecord("compacted", "C:\\POP").Write();
  const std::vector<json> records = journal.Records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(WhatItDid(records[0]), json({{"event", "index_erased"},
                                         {"dos_path", "C:\\POP\\JOHN.IDX"},
                                         {"host_path", drive.host("pop/john.idx").string()},
                                         {"size_before", 5}}));
  // A directory's host path is the host's spelling, not the program's.
  EXPECT_EQ(records[1]["host_path"], drive.host("pop").string());
  EXPECT_TRUE(std::regex_match(records[0]["run"].get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d\d:\d\d)")));
  EXPECT_EQ(records[0]["run"], records[1]["run"]);
  std::ifstream in(journal.file());
  std::string first;
  std::getline(in, first);
  // The parsed object does not keep the order of its keys, so the order is checked on the raw text
  // of the first line.
  EXPECT_EQ(first.rfind("{\"run\":", 0), 0u) << first;
  EXPECT_NE(first.find("\"event\":\"index_erased\",\"dos_path\":"), std::string::npos) << first;
}

TEST(ChangeJournalTest, TextsAreEscapedCutAndKeptUtf8) {
  TempDrive drive;
  JournalGuard journal(drive.root() / "journal.jsonl");
  // The offset is 2 to the power of 32, one more than 32 bits can hold, so a narrower field would
  // lose it.
  JournalRecord("message_dropped", "C:\\POP\\JOHN.BSY")
      .Text("message_id", "<\"quoted\"\\back\x01@x>")
      .Text("separator", "From caf\xe9 \xc3\xa9t\xc3\xa9")
      .Text("long", std::string(5000, 'a'))
      .Number("offset", 4294967296)
      .Write();
  const std::vector<json> records = journal.Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["message_id"], "<\"quoted\"\\back\x01@x>");
  // A Latin-1 byte is no UTF-8: it becomes U+FFFD; real UTF-8 stays.
  EXPECT_EQ(records[0]["separator"], "From caf\xef\xbf\xbd \xc3\xa9t\xc3\xa9");
  EXPECT_EQ(records[0]["long"].get<std::string>().size(), kJournalTextLimit);
  EXPECT_EQ(records[0]["offset"], 4294967296);
}

// The journal is opened when the run starts: a file that cannot be the journal refuses the
// run then, before anything is touched, and a FIFO without a reader is never waited on.
TEST(ChangeJournalTest, StartRefusesAFileThatCannotBeTheJournal) {
  TempDrive drive;
  drive.write("file", "");
  const std::string fifo = drive.host("fifo").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    std::string file;
    std::string reason;
  } cases[] = {
      {fifo, "not a regular file"},
      {"/dev/full", "not a regular file"},
      {drive.root().string(), "Is a directory"},
      {"/nonexistent-boxmend/journal", "the directory /nonexistent-boxmend does not exist"},
      {drive.host("file/journal").string(), drive.host("file").string() + " is not a directory"},
  };
  for (const Case& c : cases) {
    ::setenv("BOXMEND_JOURNAL", c.file.c_str(), 1);
    const std::optional<JournalRefusal> refusal = StartRunJournal();
    ::unsetenv("BOXMEND_JOURNAL");
    ASSERT_TRUE(refusal.has_value()) << c.file;
    EXPECT_EQ(refusal->file, c.file);
    EXPECT_EQ(refusal->reason, c.reason);
    EXPECT_FALSE(RunJournalActive()) << c.file;
  }
  EXPECT_FALSE(std::filesystem::exists("/nonexistent-boxmend"));
}

// A write that does not fit goes back out whole: the file ends with the last record that
// fitted, whole, and the journal ends for the run with one report line; the change itself
// is made all the same.
TEST(ChangeJournalTest, ARecordThatDoesNotFitIsCutBackWhole) {
  SmallDisk disk(8192);
  if (!disk.mounted()) GTEST_SKIP() << "no right to mount a small tmpfs here";
  const std::filesystem::path file = disk.path() / "journal.jsonl";
  struct Case {
    const char* name;
    std::size_t room;  // bytes left on the disk before the run's records
    int deferred;      // records waiting for the one written
  } cases[] = {
      {"no room for the first", 40, 0},
      {"room for a part", 200, 0},
      {"waiting records with it", 600, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string earlier =
        "{\"run\":\"earlier\"," + std::string(8192 - c.room - 19, 'x') + "\"}\n";
    {
      std::ofstream out(file, std::ios::binary | std::ios::trunc);
      out << earlier;
    }
    TempDrive drive;
    drive.write("pop/A.IDX", "");
    drive.write("pop/B.IDX", "");
    ConsoleCapture console;
    JournalGuard journal(file);
    for (int i = 0; i < c.deferred; ++i) {
      JournalRecord("message_dropped", "C:\\POP\\JOHN.BSY")
          .Text("separator", "From a")
          .WriteWithNext();
    }
    JournalRecord("compacted", "C:\\POP").Text("padding", std::string(300, 'p')).Write();
    EXPECT_FALSE(RunJournalActive());
    EXPECT_TRUE(EraseFile("C:\\POP\\A.IDX"));
    EndRunJournal();
    EXPECT_EQ(console.Take(),
              "* Warning: unable to write the journal " + file.string() +
                  " (No space left on device); the run goes on without it.\r\n"
                  "[V]   Erasing file C:\\POP\\A.IDX\r\n[D] Success erasing file\r\n");
    EXPECT_FALSE(drive.exists("pop/A.IDX"));
    std::ifstream in(file, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), earlier);
  }
  std::filesystem::remove(file);
}

// Each host call of the journal's writing that fails: a write at the first record or a later
// one, for a full disk, the file-size limit or a failing disk, and the cut that takes a
// record back. A failed write ends the journal for the run with one line, and the file holds
// the records written before, whole; a record that cannot be taken back stays, and the change
// after it is journaled as well.
TEST(ChangeJournalTest, EachCallOfItsWritingThatFails) {
  struct Case {
    const char* name;
    HostFault fault;
    const char* reason;  // in the warning line; nullptr: none
    std::vector<std::string> events;
  } cases[] = {
      {"first write, disk full",
       FailCall(HostCall::kWrite, ENOSPC, 1, "*/journal.jsonl"),
       "No space left on device",
       {}},
      {"second write, size limit",
       FailCall(HostCall::kWrite, EFBIG, 2, "*/journal.jsonl"),
       "File too large",
       {"locked"}},
      {"third write, failing disk",
       FailCall(HostCall::kWrite, EIO, 3, "*/journal.jsonl"),
       "Input/output error",
       {"locked", "ending_repaired"}},
      {"take-back's cut",
       FailCall(HostCall::kTruncate, EIO, 1, "*/journal.jsonl"),
       nullptr,
       {"locked", "unlocked"}},
  };
  for (const Case& c : cases) {
    TempDrive drive;
    const std::filesystem::path file = drive.root() / "journal.jsonl";
    ConsoleCapture console;
    {
      JournalGuard journal(file);
      const FaultPlan plan({c.fault});
      JournalRecord("locked", "C:\\POP\\JOHN.BSY").Write();
      const bool taken_back =
          c.reason == nullptr && TakeBackLastRecord("locked", "C:\\POP\\JOHN.BSY");
      EXPECT_FALSE(taken_back) << c.name;
      if (c.reason != nullptr) JournalRecord("ending_repaired", "C:\\POP\\JOHN.BSY").Write();
      JournalRecord("unlocked", "C:\\POP\\JOHN.FLD").Write();
      EXPECT_EQ(RunJournalActive(), c.reason == nullptr) << c.name;
      EXPECT_EQ(plan.Hits(0), 1) << c.name;
    }
    const std::string warning = c.reason == nullptr
                                    ? ""
                                    : "* Warning: unable to write the journal " + file.string() +
                                          " (" + c.reason + "); the run goes on without it.\r\n";
    EXPECT_EQ(console.Take(), warning) << c.name;
    std::vector<std::string> events;
    for (const json& record : ReadJournal(file)) events.push_back(record["event"]);
    EXPECT_EQ(events, c.events) << c.name;
  }
}

// A journal that a run cut short (without its last line end) gets one before this run's
// first record; a run without records leaves it as it is.
TEST(ChangeJournalTest, ATornLastLineIsEndedBeforeTheFirstRecord) {
  TempDrive drive;
  const std::filesystem::path file = drive.root() / "journal.jsonl";
  const std::string torn = "{\"run\":\"earlier\",\"event\":\"lock";
  {
    std::ofstream out(file, std::ios::binary);
    out << torn;
  }
  { JournalGuard journal(file); }
  EXPECT_EQ(std::filesystem::file_size(file), torn.size());
  {
    JournalGuard journal(file);
    JournalRecord("compacted", "C:\\POP").Write();
    JournalRecord("compacted", "C:\\POP").Write();
  }
  std::ifstream in(file, std::ios::binary);
  std::string first;
  std::getline(in, first);
  EXPECT_EQ(first, torn);
  int records = 0;
  for (std::string line; std::getline(in, line); ++records) {
    EXPECT_EQ(json::parse(line)["event"], "compacted");
  }
  EXPECT_EQ(records, 2);
}

TEST(ChangeJournalTest, WaitingRecordsAreWrittenBeforeTheyPassTheLimit) {
  TempDrive drive;
  const std::filesystem::path file = drive.root() / "journal.jsonl";
  JournalGuard journal(file);
  std::size_t written = 0;
  int count = 0;
  while (written < 3 * kJournalBufferLimit) {
    JournalRecord("message_dropped", "C:\\POP\\JOHN.BSY")
        .Text("separator", std::string(900, 's'))
        .WriteWithNext();
    written += 900;
    ++count;
    // What waits never grows past the limit: the rest is in the file already.
    const std::uint64_t in_file =
        std::filesystem::exists(file) ? std::filesystem::file_size(file) : 0;
    ASSERT_LT(written - std::min<std::uint64_t>(written, in_file), kJournalBufferLimit + 2000);
  }
  EXPECT_EQ(journal.Records().size(), static_cast<std::size_t>(count));
}

TEST(ChangeJournalTest, RunsAreAppendedAndNoVariableMeansNoJournal) {
  TempDrive drive;
  const std::filesystem::path file = drive.root() / "journal.jsonl";
  // The guard ends with each pass, so the second run finds the file of the first and must add to
  // it.
  for (int run = 0; run < 2; ++run) {
    JournalGuard journal(file);
    JournalRecord("compacted", "C:\\POP").Write();
  }
  EXPECT_EQ(ReadJournal(file).size(), 2u);
  // The cast gives both list elements the same type; a bare nullptr next to a string would not
  // compile here.
  for (const char* value : {static_cast<const char*>(nullptr), ""}) {
    if (value == nullptr) {
      ::unsetenv("BOXMEND_JOURNAL");
    } else {
      ::setenv("BOXMEND_JOURNAL", value, 1);
    }
    StartRunJournal();
    EXPECT_FALSE(RunJournalActive());
    JournalRecord("compacted", "C:\\POP").Write();
    EndRunJournal();
    ::unsetenv("BOXMEND_JOURNAL");
  }
  EXPECT_EQ(ReadJournal(file).size(), 2u);
}

TEST(ChangeJournalTest, ATapGetsTheRecordsWithoutAJournalFile) {
  TempDrive drive;
  drive.write("pop/OLD.BAK", "old copy");
  ::unsetenv("BOXMEND_JOURNAL");
  StartRunJournal();
  std::vector<json> tapped;
  SetJournalTap([&](const nlohmann::ordered_json& record) {
    tapped.push_back(json::parse(record.dump()));
  });
  EXPECT_FALSE(RunJournalActive());
  EXPECT_TRUE(JournalRecordsWanted());
  // The run's own copy is no change of the store, with a tap as with a file.
  DosFile::Create("C:\\POP\\GONE.BAK").Close();
  EXPECT_TRUE(EraseFile("C:\\POP\\GONE.BAK"));
  MarkRunJournalAsPreview();
  EXPECT_TRUE(EraseFile("C:\\POP\\OLD.BAK"));
  ASSERT_EQ(tapped.size(), 1u);
  EXPECT_EQ(tapped[0]["run"], RunJournalStart());
  EXPECT_EQ(tapped[0]["event"], "erased");
  EXPECT_EQ(tapped[0]["host_path"], drive.host("pop/OLD.BAK").string());
  EXPECT_EQ(tapped[0]["preview"], true);
  EndRunJournal();
  // Ended, the run has neither tap nor mark.
  EXPECT_FALSE(JournalRecordsWanted());
  JournalRecord("compacted", "C:\\POP").Write();
  EXPECT_EQ(tapped.size(), 1u);
  StartRunJournal();
  SetJournalTap([&](const nlohmann::ordered_json& record) {
    tapped.push_back(json::parse(record.dump()));
  });
  JournalRecord("compacted", "C:\\POP").Write();
  EndRunJournal();
  ASSERT_EQ(tapped.size(), 2u);
  EXPECT_FALSE(tapped[1].contains("preview"));
}

// Threads that write records at once each put theirs out whole, and what waits with one
// thread (the records of its copy) goes out with that thread's next record, not another's.
// A lock's record is taken back only while it is the journal's last.
TEST(ChangeJournalTest, ThreadsWriteWholeRecordsAndKeepWhatWaitsTheirOwn) {
  TempDrive drive;
  JournalGuard journal(drive.root() / "journal.jsonl");
  constexpr int kThreads = 4;
  constexpr int kRecords = 300;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      const std::string path = "C:\\POP\\T" + std::to_string(t) + ".FLD";
      for (int r = 0; r < kRecords; ++r) {
        JournalRecord("message_dropped", path).Number("thread", t).Number("n", r).WriteWithNext();
        JournalRecord("purged", path).Number("thread", t).Number("n", r).Write();
      }
      FlushRunJournal();
    });
  }
  for (std::thread& thread : threads) thread.join();
  const std::vector<json> records = journal.Records();
  ASSERT_EQ(records.size(), static_cast<std::size_t>(2 * kThreads * kRecords));
  std::vector<int> next(kThreads, 0);
  for (std::size_t i = 0; i < records.size(); ++i) {
    const int t = records[i]["thread"].get<int>();
    // Each dropped message comes right before the record of its own thread that follows it.
    if (records[i]["event"] == "message_dropped") {
      ASSERT_LT(i + 1, records.size());
      EXPECT_EQ(records[i + 1]["event"], "purged") << i;
      EXPECT_EQ(records[i + 1]["thread"], t) << i;
      EXPECT_EQ(records[i]["n"], next[static_cast<std::size_t>(t)]) << i;
    } else {
      EXPECT_EQ(records[i]["n"], next[static_cast<std::size_t>(t)]++) << i;
    }
  }

  // A lock's record that another thread's record followed stays.
  JournalRecord("locked", "C:\\POP\\A.BSY").Write();
  std::thread([] { JournalRecord("locked", "C:\\POP\\B.BSY").Write(); }).join();
  EXPECT_FALSE(TakeBackLastRecord("locked", "C:\\POP\\A.BSY"));
  EXPECT_TRUE(TakeBackLastRecord("locked", "C:\\POP\\B.BSY"));
  EXPECT_EQ(journal.Records().back()["dos_path"], "C:\\POP\\A.BSY");
}

// The records that wait with a copy go with it to the thread that puts it in place, and out
// with that thread's next record.
TEST(ChangeJournalTest, WaitingRecordsGoWithACopyHandedOn) {
  TempDrive drive;
  JournalGuard journal(drive.root() / "journal.jsonl");
  std::string handed;
  std::thread([&] {
    JournalRecord("message_dropped", "C:\\POP\\A.BSY").WriteWithNext();
    handed = TakeWaitingRecords();
    JournalRecord("locked", "C:\\POP\\B.BSY").Write();
  }).join();
  WaitWithNext(std::move(handed));
  JournalRecord("purged", "C:\\POP\\A.BSY").Write();
  const std::vector<json> records = journal.Records();
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0]["event"], "locked");
  EXPECT_EQ(records[1]["event"], "message_dropped");
  EXPECT_EQ(records[2]["event"], "purged");
}

TEST(JournalTimeTest, LocalTimeWithItsOffset) {
  // The sign in a TZ value is opposite to the offset printed: EST5 lies five hours behind UTC,
  // IST-5:30 five and a half ahead. 1798243200 divides evenly by 86400, so it is midnight UTC and
  // reads 05:30 there.
  struct Case {
    const char* zone;
    std::int64_t seconds;
    const char* text;
  } cases[] = {
      {"UTC", 0, "1970-01-01T00:00:00+00:00"},
      {"EST5", 0, "1969-12-31T19:00:00-05:00"},
      {"IST-5:30", 1798243200, "2026-12-26T05:30:00+05:30"},
  };
  TempDrive drive;  // restores TZ at the end
  for (const Case& c : cases) {
    ::setenv("TZ", c.zone, 1);
    ::tzset();
    EXPECT_EQ(JournalTime(c.seconds), c.text) << c.zone;
  }
}

}  // namespace
}  // namespace boxmend::filesys

// The change journal of a whole run over the sample store, checked against what really
// happened to the files: replayed over the store as it was, it must give the store as it is.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "journal_records.h"
#include "test_support.h"

namespace boxmend {
namespace {

using nlohmann::json;
using testing::ReadJournal;
using testing::RunProgram;
using testing::RunResult;
using testing::TempDrive;

constexpr const char* kRoomy = "BOXMEND_FREE_C=100000000";
constexpr const char* kSampleSwitches = "/F /E /C";

// Host path -> size of every regular file below root.
using Sizes = std::map<std::string, std::uint64_t>;

// The report without its timing lines, which a loaded machine may make differ.
std::string Untimed(const std::string& report) {
  std::string kept;
  std::istringstream lines(report);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("It took") == std::string::npos) kept += line + "\n";
  }
  return kept;
}

Sizes TreeSizes(const std::filesystem::path& root) {
  Sizes sizes;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    if (entry.is_regular_file()) sizes[entry.path().string()] = entry.file_size();
  }
  return sizes;
}

bool StartsWith(const std::string& text, const std::string& prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

// A mailbox's DOS path without its extension: what its .FLD, .BSY and copies share.
std::string MailboxOf(const std::string& dos_path) {
  return dos_path.size() > 4 && dos_path[dos_path.size() - 4] == '.'
             ? dos_path.substr(0, dos_path.size() - 4)
             : dos_path;
}

// A journal file outside the drive, removed at the end.
class JournalFile {
 public:
  explicit JournalFile(const TempDrive& drive) : path_(drive.root().string() + ".journal.jsonl") {}
  ~JournalFile() { std::filesystem::remove(path_); }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// The sample store copied to the drive.
void CopySample(const TempDrive& drive) {
  std::filesystem::copy(std::filesystem::path(BOXMEND_SOURCE_DIR) / "examples" / "store",
                        drive.root(), std::filesystem::copy_options::recursive);
}

// Replays the records over the sizes the store had before the run, checking each against
// what the model knows, and collects what the purges said they dropped.
class Replay {
 public:
  explicit Replay(Sizes before) : files_(std::move(before)) {}

  void Apply(const json& record) {
    const std::string event = record.at("event");
    const std::string host = record.at("host_path");
    const std::string dos = record.at("dos_path");
    SCOPED_TRACE(record.dump());
    if (event == "erased" || event == "index_erased") {
      ASSERT_EQ(files_.count(host), 1u) << "erased a file the store did not hold";
      EXPECT_EQ(files_[host], record.at("size_before"));
      files_.erase(host);
    } else if (event == "locked" || event == "unlocked" || event == "restored" ||
               event == "set_aside" || event == "moved") {
      const std::string from = record.at("from_host_path");
      // Only a copy the run made itself comes from nowhere the journal knows.
      if (event != "restored") {
        ASSERT_EQ(files_.count(from), 1u) << "renamed a file the store did not hold";
      }
      if (files_.count(from) == 1) {
        EXPECT_EQ(files_[from], record.at("size"));
      }
      files_.erase(from);
      files_[host] = record.at("size");
      if (event == "locked") {
        locked_size_[MailboxOf(dos)] = record.at("size");
        // What an earlier rewrite of the mailbox dropped without a purge record took no
        // effect; in the sample nothing fails, so Finish finds none.
        EXPECT_TRUE(pending_drops_[MailboxOf(dos)].empty());
      }
    } else if (event == "replaced") {
      // The busy file gave its name to the copy, which the run made.
      ASSERT_EQ(files_.count(host), 1u);
      EXPECT_EQ(files_[host], record.at("size_before"));
      EXPECT_EQ(files_.count(record.at("from_host_path")), 0u);
      files_[host] = record.at("size_after");
    } else if (event == "ending_repaired" || event == "merged") {
      ASSERT_EQ(files_.count(host), 1u);
      EXPECT_EQ(files_[host], record.at("size_before"));
      files_[host] = record.at("size_after");
      // A lock handed on from the check to the purge takes the repaired ending along.
      locked_size_[MailboxOf(dos)] = record.at("size_after");
    } else if (event == "purged" || event == "repaired" || event == "cut_back") {
      // A rewrite: the copy in place (restored) is the size after; the size before is the
      // mailbox's when it was locked.
      ASSERT_EQ(files_.count(host), 1u);
      EXPECT_EQ(files_[host], record.at("size_after"));
      EXPECT_EQ(locked_size_[MailboxOf(dos)], record.at("size_before"));
      if (event == "purged") {
        std::vector<json>& pending = pending_drops_[MailboxOf(dos)];
        EXPECT_EQ(record.at("dropped"), pending.size());
        dropped_.insert(dropped_.end(), pending.begin(), pending.end());
        pending.clear();
      }
      ++rewrites_[event];
    } else if (event == "rewrite_abandoned") {
      pending_drops_[MailboxOf(dos)].clear();
    } else if (event == "message_dropped") {
      pending_drops_[MailboxOf(dos)].push_back(record);
    } else if (event == "header_repaired" || event == "body_repaired") {
      EXPECT_TRUE(record.contains("rule"));
    } else if (event == "directory_moved") {
      const std::string from = record.at("from_host_path");
      Sizes moved;
      for (const auto& [path, size] : files_) {
        moved[StartsWith(path, from + "/") ? host + path.substr(from.size()) : path] = size;
      }
      files_ = std::move(moved);
    } else if (event == "compacted" || event == "directory_removed") {
      const std::string gone =
          event == "compacted" ? record.at("from_host_path").get<std::string>() : host;
      for (const auto& entry : files_) EXPECT_FALSE(StartsWith(entry.first, gone + "/"));
    } else {
      ADD_FAILURE() << "unknown event";
    }
  }

  // Every purge that dropped messages said so, and no drop was left unaccounted for.
  void Finish() {
    for (const auto& [mailbox, pending] : pending_drops_) {
      EXPECT_TRUE(pending.empty()) << mailbox << ": dropped without a purge";
    }
  }

  const Sizes& files() const { return files_; }
  const std::vector<json>& dropped() const { return dropped_; }
  int rewrites(const std::string& event) const {
    const auto found = rewrites_.find(event);
    return found == rewrites_.end() ? 0 : found->second;
  }

 private:
  Sizes files_;
  std::map<std::string, std::uint64_t> locked_size_;
  std::map<std::string, std::vector<json>> pending_drops_;
  std::vector<json> dropped_;
  std::map<std::string, int> rewrites_;
};

TEST(JournalTest, TheSampleRunsJournalIsWhatHappenedToTheFiles) {
  struct Case {
    const char* switches;
    std::set<std::string> events;  // each kind of change the run makes
    int purges;
    std::size_t dropped;
  } cases[] = {
      // Each kind of change but the set-aside: the one malformed mailbox is cut back.
      {kSampleSwitches,
       {"body_repaired", "compacted", "cut_back", "directory_moved", "ending_repaired", "erased",
        "header_repaired", "index_erased", "locked", "merged", "message_dropped", "moved", "purged",
        "repaired", "replaced", "unlocked"},
       3,
       4},
      // Without /F the malformed mailbox is set aside, and the check hands its lock on to
      // the purge.
      {"",
       {"erased", "ending_repaired", "index_erased", "locked", "merged", "message_dropped",
        "purged", "replaced", "set_aside", "unlocked"},
       3,
       4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.switches);
    TempDrive drive;
    CopySample(drive);
    JournalFile journal(drive);
    const Sizes before = TreeSizes(drive.root());
    const RunResult result =
        RunProgram(drive.root(), c.switches,
                   std::string(kRoomy) + " BOXMEND_JOURNAL=" + journal.path().string());
    ASSERT_EQ(result.exit_code, 0) << result.output;
    const std::vector<json> records = ReadJournal(journal.path());
    ASSERT_FALSE(records.empty());

    Replay replay(before);
    std::set<std::string> events;
    for (const json& record : records) {
      events.insert(record.at("event").get<std::string>());
      EXPECT_EQ(record.at("run"), records[0].at("run"));
      EXPECT_TRUE(StartsWith(record.at("host_path"), drive.root().string() + "/")) << record.dump();
      EXPECT_TRUE(StartsWith(record.at("dos_path"), "C:\\")) << record.dump();
      replay.Apply(record);
    }
    replay.Finish();
    EXPECT_EQ(events, c.events);
    EXPECT_EQ(replay.rewrites("purged"), c.purges);
    EXPECT_EQ(replay.dropped().size(), c.dropped);
    // Every file named is there with the size the journal gives it, and nothing else is.
    EXPECT_EQ(replay.files(), TreeSizes(drive.root()));

    // The dropped messages are gone from every file of the store.
    std::string store;
    for (const auto& [path, size] : TreeSizes(drive.root())) store += testing::ReadBytes(path);
    for (const json& dropped : replay.dropped()) {
      const std::string name =
          dropped.at(dropped.contains("message_id") ? "message_id" : "separator")
              .get<std::string>();
      EXPECT_EQ(store.find(name), std::string::npos) << dropped.dump();
    }
  }
}

// Every line of a journal file is a whole JSON object, and the file ends with a line end.
void ExpectWholeLines(const std::filesystem::path& file) {
  const std::string bytes = testing::ReadBytes(file);
  if (bytes.empty()) return;
  EXPECT_EQ(bytes.back(), '\n');
  std::istringstream lines(bytes);
  for (std::string line; std::getline(lines, line);) {
    EXPECT_TRUE(json::accept(line)) << line;
  }
}

TEST(JournalTest, TheReportIsTheSameWithAJournalOrOneThatCannotBeWritten) {
  std::string plain;
  Sizes plain_files;
  {
    TempDrive drive;
    CopySample(drive);
    const RunResult result = RunProgram(drive.root(), kSampleSwitches, kRoomy);
    ASSERT_EQ(result.exit_code, 0);
    plain = result.output;
    for (const auto& [path, size] : TreeSizes(drive.root())) {
      plain_files[path.substr(drive.root().string().size())] = size;
    }
  }
  // The sample run writes about 15 KiB of records: each way of failing cuts it short.
  testing::SmallDisk disk(8192);
  struct Case {
    const char* name;
    bool on_small_disk;   // the journal on a file system of 8 KiB; else beside the drive
    int size_limit;       // the file-size limit of the run, in KiB; 0: none
    const char* warning;  // "": none
  } cases[] = {
      {"written", false, 0, ""},
      {"full disk", true, 0, "No space left on device"},
      {"file-size limit", false, 4, "File too large"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.on_small_disk && !disk.mounted()) {
      std::cout << "skipped: " << c.name << " (no right to mount a small tmpfs here)\n";
      continue;
    }
    TempDrive drive;
    CopySample(drive);
    JournalFile file(drive);
    const std::string journal =
        c.on_small_disk ? (disk.path() / "journal.jsonl").string() : file.path().string();
    const std::string program = std::string(kRoomy) + " BOXMEND_JOURNAL=" + journal + " " +
                                BOXMEND_BINARY + " " + kSampleSwitches;
    const RunResult result = testing::RunShell(
        drive.root(), c.size_limit == 0 ? "env " + program
                                        : "bash -c 'ulimit -f " + std::to_string(c.size_limit) +
                                              "; exec env " + program + "'");
    EXPECT_EQ(result.exit_code, 0);
    std::string output = result.output;
    const std::string warning = std::string("* Warning: unable to write the journal ") + journal +
                                " (" + c.warning + "); the run goes on without it.\r\n";
    const std::size_t at = output.find("* Warning: unable to write the journal");
    if (*c.warning != '\0') {
      ASSERT_NE(at, std::string::npos);
      EXPECT_EQ(output.substr(at, warning.size()), warning);
      output.erase(at, warning.size());
      EXPECT_EQ(output.find("* Warning: unable to write the journal"), std::string::npos)
          << "reported more than once";
    }
    EXPECT_EQ(Untimed(output), Untimed(plain));
    Sizes files;
    for (const auto& [path, size] : TreeSizes(drive.root())) {
      files[path.substr(drive.root().string().size())] = size;
    }
    EXPECT_EQ(files, plain_files);
    // What was written before the failure stays, in whole records only.
    ExpectWholeLines(journal);
    EXPECT_GT(std::filesystem::file_size(journal), 0u);
    if (c.size_limit > 0) {
      EXPECT_LE(std::filesystem::file_size(journal), c.size_limit * 1024u);
    }
    std::filesystem::remove(journal);
  }
}

// The journal is opened before anything is touched: a file that cannot be the journal ends
// the run right there, exit code 1, the store as it was; a FIFO without a reader does not
// hold the run up.
TEST(JournalTest, AJournalThatCannotBeOpenedRefusesTheRunBeforeAnythingIsTouched) {
  TempDrive drive;
  CopySample(drive);
  const std::string fifo = drive.root().string() + ".fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    std::string journal;
    std::string reason;
  } cases[] = {
      {fifo, "not a regular file"},
      {"/dev/null", "not a regular file"},
      {drive.root().string() + ".none/journal.jsonl",
       "the directory " + drive.root().string() + ".none does not exist"},
  };
  const Sizes before = TreeSizes(drive.root());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.journal);
    const RunResult result =
        RunProgram(drive.root(), kSampleSwitches,
                   std::string(kRoomy) + " BOXMEND_JOURNAL=" + c.journal + " timeout 60");
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.output,
              testing::kBanner + "Error: BOXMEND_JOURNAL=" + c.journal + ": " + c.reason + ".\r\n");
    EXPECT_EQ(TreeSizes(drive.root()), before);
  }
  std::filesystem::remove(fifo);
}

// A run killed while it holds a mailbox leaves the journal saying so: the lock's record is
// its last, and the busy file is there. What the purge had dropped into a copy that never
// took the mailbox's place is not in the journal.
TEST(JournalTest, ARunKilledWhileItHoldsAMailboxLeavesItsLockInTheJournal) {
  struct Case {
    const char* name;
    const char* file;  // the host file whose first open kills the run
  } cases[] = {
      {"the check's first open", "MAVO/POP/JOHN.BSY"},
      {"the purge's copy", "MAVO/POP/JOHN.BAK"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDrive drive;
    testing::WriteStore(drive, "MAIL_AUTH C:\\MAVO\\AUTH.TXT\r\n",
                        "POP3 john * * C:\\MAVO\\POP\\JOHN\r\n");
    drive.write("MAVO/POP/JOHN.FLD",
                "From old@x.org Mon Dec 20 10:00:00 2010\r\nReceived: from a by b; Mon, 20 Dec "
                "2010 10:00:00 +0000\r\nMessage-ID: <old@x.org>\r\n\r\nold\r\n");
    JournalFile journal(drive);
    // The leak checker cannot work under a tracer; the sanitized build would report that.
    // Files of the drive are opened by their path below the drive's root.
    const RunResult result =
        RunProgram(drive.root(), "30",
                   std::string(kRoomy) +
                       " ASAN_OPTIONS=detect_leaks=0 BOXMEND_JOURNAL=" + journal.path().string() +
                       " strace -f -qq -o /dev/null -P '" + c.file +
                       "' -e trace=openat2 -e inject=openat2:signal=KILL:when=1");
    EXPECT_NE(result.exit_code, 0);
    ASSERT_TRUE(drive.exists("MAVO/POP/JOHN.BSY"));
    ExpectWholeLines(journal.path());
    const std::vector<json> records = ReadJournal(journal.path());
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records.back().at("event"), "locked");
    EXPECT_EQ(records.back().at("host_path"), drive.host("MAVO/POP/JOHN.BSY").string());
    for (const json& record : records) EXPECT_NE(record.at("event"), "message_dropped");
  }
}

// A drive letter of the configuration that no variable maps, and a mailbox directory that is
// not there, are told on standard error, once each, and journaled; the report and the exit
// code are what they were.
TEST(JournalTest, UnmappedDrivesAndMissingDirectoriesAreToldOnStandardError) {
  TempDrive drive;
  testing::WriteStore(drive, "MAIL_AUTH C:\\MAVO\\AUTH.TXT\r\n",
                      "POP3 ann * * D:\\MAVO\\POP\\ANN\r\n"
                      "POP3 bob * * D:\\OTHER\\BOB\r\n"
                      "POP3 cat * * C:\\MAVO\\GONE\\CAT\r\n"
                      "POP3 dan * * C:\\MAVO\\POP\\DAN\r\n"
                      "POP3 eve * * C:\\MAVO\\OUT\\EVE\r\n");
  drive.write("MAVO/POP/DAN.FLD", "From a@x.org Mon Dec 20 10:00:00 2010\r\n\r\nbody\r\n");
  // A mailbox directory that is a link out of the drive: its mailbox is never worked on.
  const std::filesystem::path outside = drive.root().string() + "-outside";
  const std::string eve = "From a@x.org Mon Dec 20 10:00:00 2010\r\n\r\nbody";
  std::filesystem::create_directories(outside);
  std::ofstream(outside / "EVE.FLD", std::ios::binary) << eve;
  std::filesystem::create_directory_symlink(outside, drive.host("MAVO/OUT"));
  JournalFile journal(drive);
  const std::string report_before = RunProgram(drive.root(), "", kRoomy).output;
  const RunResult result = RunProgram(
      drive.root(), "", std::string(kRoomy) + " BOXMEND_JOURNAL=" + journal.path().string());
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.output, report_before);
  EXPECT_EQ(result.errors,
            "boxmend: warning: drive D: (in C:\\MAVO\\AUTH.TXT) is not mapped: no "
            "BOXMEND_DRIVE_D is set.\n"
            "boxmend: warning: the mailbox directory C:\\MAVO\\GONE\\ (in C:\\MAVO\\AUTH.TXT) "
            "does not exist.\n"
            "boxmend: warning: the mailbox directory C:\\MAVO\\OUT\\ (in C:\\MAVO\\AUTH.TXT) "
            "cannot be read (a link out of its drive, or no right to read it); its mailboxes "
            "are left alone.\n");
  std::ifstream eve_after(outside / "EVE.FLD", std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(eve_after), {}), eve);
  std::filesystem::remove_all(outside);
  std::vector<std::string> told;
  for (const json& record : ReadJournal(journal.path())) {
    const std::string event = record.at("event");
    if (event == "drive_unmapped" || event == "directory_missing" ||
        event == "directory_unreadable") {
      told.push_back(event + " " + record.at("dos_path").get<std::string>());
    }
  }
  EXPECT_EQ(told, (std::vector<std::string>{"drive_unmapped D:",
                                            "directory_missing C:\\MAVO\\GONE\\",
                                            "directory_unreadable C:\\MAVO\\OUT\\"}));
  // The mail authority file itself on a drive that is not mapped: told, then the run ends
  // as it did.
  testing::WriteStore(drive, "MAIL_AUTH E:\\MAVO\\AUTH.TXT\r\n", "");
  const RunResult no_authority = RunProgram(drive.root(), "", kRoomy);
  EXPECT_EQ(no_authority.exit_code, 2);
  EXPECT_EQ(no_authority.errors,
            "boxmend: warning: drive E: (in \\MAVO\\MAVO.CTL) is not mapped: no "
            "BOXMEND_DRIVE_E is set.\n");
}

}  // namespace
}  // namespace boxmend

// The purge with BOXMEND_KEEP: what it drops goes to the kept file byte for byte as it stood,
// and the mailbox ends as it would without keeping.
#include "messages/kept_messages.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "base/run_end.h"
#include "base/run_options.h"
#include "filesys/dos_paths.h"
#include "filesys/host_faults.h"
#include "filesys/kept_mail.h"
#include "journal_records.h"
#include "messages/purge.h"
#include "test_support.h"

namespace boxmend::messages {
namespace {

constexpr const char* kFolder = "C:\\MAVO\\POP\\JOHN.FLD";
const std::string kOldReceived = "Received: from a by b; Mon, 01 Jan 2001 12:00:00 +0000\n";

std::string Kept(std::string_view name, std::string_view body = "body\n") {
  return "From " + std::string(name) + "@x Mon Jan  1 12:00:00 2001\nMessage-ID: <" +
         std::string(name) + ">\n\n" + std::string(body);
}
std::string Deleted(std::string_view name, std::string_view body = "body\n") {
  return "From " + std::string(name) + "@x Mon Jan  1 12:00:00 2001 [|d|]\nMessage-ID: <" +
         std::string(name) + ">\n\n" + std::string(body);
}
std::string Old(std::string_view name, std::string_view body = "body\n") {
  return "From " + std::string(name) + "@x Mon Jan  1 12:00:00 2001\n" + kOldReceived +
         "Message-ID: <" + std::string(name) + ">\n\n" + std::string(body);
}

class KeptMessagesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base::Options = base::RunOptions{};
    base::ResetInternalErrors();
  }
  void TearDown() override { base::Options = base::RunOptions{}; }

  // The mailbox after a purge of mailbox (age 30), without keeping and with it; kept gets
  // the kept file.
  std::string PurgeBoth(const std::string& mailbox, std::string& kept, std::string& output) {
    drive_.write("MAVO/POP/JOHN.FLD", mailbox);
    testing::ConsoleOutput([&] { Purgepop(kFolder, 30, 0); });
    const std::string without = drive_.read("MAVO/POP/JOHN.FLD");
    drive_.write("MAVO/POP/JOHN.FLD", mailbox);
    testing::TempKeep keep;
    output = testing::ConsoleOutput([&] { Purgepop(kFolder, 30, 0); });
    kept = keep.Kept();
    EXPECT_EQ(drive_.read("MAVO/POP/JOHN.FLD"), without) << "the same mailbox as without keeping";
    return without;
  }

  testing::TempDrive drive_;
};

TEST_F(KeptMessagesTest, WhatThePurgeDropsIsKeptAsItStood) {
  const std::string nul_body = std::string("bo\0dy\r\n", 7);
  const std::string stray = std::string("\x1a\0stray bytes\r\n", 15);
  std::string long_body;
  while (long_body.size() < 300000) long_body += std::string(76, 'l') + "\n";
  struct Case {
    const char* name;
    std::string mailbox;
    std::string kept;  // "S" stands for the separator made for stray bytes
  } cases[] = {
      {"deleted and old among kept ones",
       Kept("a") + Deleted("b", nul_body) + Kept("c") + Old("d", nul_body) + Kept("e"),
       Deleted("b", nul_body) + Old("d", nul_body)},
      {"neighbours taken", Kept("a") + Old("b") + Deleted("c") + Old("d") + Kept("e"),
       Old("b") + Deleted("c") + Old("d")},
      {"the last one, without its LF", Kept("a") + Old("b", "no line end"), Old("b", "no line end")},
      {"all of them", Old("a") + Deleted("b", long_body) + Old("c"),
       Old("a") + Deleted("b", long_body) + Old("c")},
      {"long bodies around", Kept("a", long_body) + Old("b", long_body) + Kept("c", long_body),
       Old("b", long_body)},
      {"stray start and a drop", stray + Kept("a") + Deleted("b"), "S" + stray + Deleted("b")},
      {"stray start, nothing dropped", stray + Kept("a"), ""},
      {"nothing dropped", Kept("a") + Kept("b"), ""},
  };
  for (const Case& c : cases) {
    std::string kept;
    std::string output;
    PurgeBoth(c.mailbox, kept, output);
    std::string expected = c.kept;
    if (expected.starts_with('S')) expected.replace(0, 1, filesys::KeptStraySeparator());
    EXPECT_EQ(kept, expected) << c.name;
    EXPECT_EQ(output, "") << c.name;
  }
}

// Many messages, taken and kept at random, with the reader's boundaries everywhere: the kept
// file is the dropped messages in their order, and with the mailbox it makes the original.
TEST_F(KeptMessagesTest, ALargeMailboxSplitsIntoTheMailboxAndTheKeptFile) {
  std::mt19937 random(20110122);
  std::string mailbox;
  std::string dropped;
  std::string stays;
  for (int n = 0; n < 2000; ++n) {
    std::string body;
    const int lines = static_cast<int>(random() % 60);
    for (int i = 0; i < lines; ++i) body += std::string(random() % 120, static_cast<char>('a' + i % 26)) + "\n";
    const std::string name = "m" + std::to_string(n);
    const auto kind = random() % 3;
    const std::string message = kind == 0 ? Kept(name, body) : kind == 1 ? Old(name, body)
                                                                          : Deleted(name, body);
    mailbox += message;
    (kind == 0 ? stays : dropped) += message;
  }
  for (const bool debug : {false, true}) {
    base::Options.Debug = base::Options.Verbose = debug;
    std::string kept;
    std::string output;
    EXPECT_EQ(PurgeBoth(mailbox, kept, output), stays) << debug;
    EXPECT_EQ(kept, dropped) << debug;
  }
}

// The journal names the kept file and what went there, after the copy took the mailbox's
// place.
TEST_F(KeptMessagesTest, TheJournalRecordsWhatWasKept) {
  testing::TempKeep keep;
  drive_.write("MAVO/POP/JOHN.FLD", Kept("a") + Old("b") + Deleted("c") + Kept("d"));
  testing::JournalGuard journal(drive_.root() / "journal.jsonl");
  testing::ConsoleOutput([&] { Purgepop(kFolder, 30, 0); });
  std::vector<std::string> events;
  for (const nlohmann::json& record : journal.Records()) {
    events.push_back(record["event"]);
    if (record["event"] != "mail_kept") continue;
    EXPECT_EQ(record["dos_path"], "C:\\MAVO\\POP\\JOHN.BSY");
    EXPECT_EQ(record["kept_file"], (keep.root() / keep.Runs().back() / "C/MAVO/POP/JOHN.FLD").string());
    EXPECT_EQ(record["kept_offset"], 0);
    EXPECT_EQ(record["kept_size"], (Old("b") + Deleted("c")).size());
    EXPECT_EQ(record["messages"], 2);
  }
  EXPECT_EQ(events, (std::vector<std::string>{"locked", "message_dropped", "message_dropped",
                                              "replaced", "mail_kept", "purged", "unlocked"}));
}

// Each host call of the keeping that fails (in-process, through the layer's host-call seam):
// the run's tree made, a directory in it, the kept file's open, its writes (in the kernel, or
// through the program where the kernel cannot copy), its flush, and its cut back once the
// rewrite is given up after it. The line, and the mailbox and the kept file afterwards: the
// mailbox is as it was whenever the purge did not take place, and then nothing stays kept.
TEST_F(KeptMessagesTest, EachCallOfTheKeepingThatFails) {
  using filesys::FailCall;
  using filesys::HostCall;
  const std::string mailbox = Kept("a") + Deleted("b") + Kept("c");
  const auto refused = [](const std::string& reason) {
    return "  + Unable to keep the mail purged from C:\\MAVO\\POP\\JOHN.FLD (" + reason +
           "); left as it was.\r\n";
  };
  struct Case {
    const char* name;
    std::vector<filesys::HostFault> faults;  // patterns below the keep directory: "KEEP/..."
    std::string output;
    bool purged;
    std::string kept;  // what the kept file holds afterwards
  } cases[] = {
      {"the run's tree",
       {FailCall(HostCall::kMakeDir, ENOSPC, 1, "KEEP/*")},
       refused("no space left on the keep disk"),
       false,
       ""},
      {"a directory of the tree",
       {FailCall(HostCall::kMakeDir, EDQUOT, 2, "KEEP/*")},
       refused("the disk quota of the keep directory is used up"),
       false,
       ""},
      {"the kept file's open",
       {FailCall(HostCall::kOpen, EACCES, 1, "KEEP/*/JOHN.FLD")},
       refused("no permission to write in the keep directory"),
       false,
       ""},
      {"the copy in the kernel",
       {FailCall(HostCall::kWrite, ENOSPC, 1, "KEEP/*/JOHN.FLD")},
       refused("no space left on the keep disk"),
       false,
       ""},
      {"a write where the kernel cannot copy",
       {FailCall(HostCall::kWrite, EXDEV, 1, "KEEP/*/JOHN.FLD"),
        FailCall(HostCall::kWrite, EFBIG, 2, "KEEP/*/JOHN.FLD")},
       refused("the kept file would pass the file-size limit"),
       false,
       ""},
      {"the kernel cannot copy, the program can",
       {FailCall(HostCall::kWrite, EXDEV, 1, "KEEP/*/JOHN.FLD")},
       "",
       true,
       Deleted("b")},
      {"the kept file's flush",
       {FailCall(HostCall::kSync, EIO, 1, "KEEP/*/JOHN.FLD")},
       refused("a read or write error"),
       false,
       ""},
      // The copy does not take the mailbox's place: what was kept goes again.
      {"given up once kept",
       {FailCall(HostCall::kRename, EIO, 1, "*/POP/JOHN.BAK")},
       "",
       false,
       ""},
      {"given up, and the kept file's cut back fails",
       {FailCall(HostCall::kRename, EIO, 1, "*/POP/JOHN.BAK"),
        FailCall(HostCall::kUnlink, EIO, 1, "KEEP/*/JOHN.FLD")},
       "  + Warning: unable to cut back the kept file KEEP/C/MAVO/POP/JOHN.FLD; it also holds "
       "mail that is still in C:\\MAVO\\POP\\JOHN.FLD.\r\n",
       false,
       Deleted("b")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempKeep keep;
    drive_.write("MAVO/POP/JOHN.FLD", mailbox);
    std::vector<filesys::HostFault> faults = c.faults;
    for (filesys::HostFault& fault : faults) {
      if (fault.path_pattern.starts_with("KEEP/")) {
        fault.path_pattern.replace(0, 4, keep.root().string());
      }
    }
    base::ResetInternalErrors();
    std::string output;
    {
      const filesys::FaultPlan plan(faults);
      output = testing::ConsoleOutput([&] { Purgepop(kFolder, 30, 0); });
      for (std::size_t i = 0; i < faults.size(); ++i) EXPECT_GE(plan.Hits(i), 1) << i;
    }
    // The kept file's host path, as the line names it.
    const std::string runs = keep.Runs().empty() ? "" : keep.Runs().back();
    const std::string kept_file = (keep.root() / runs / "C/MAVO/POP/JOHN.FLD").string();
    std::string expected = c.output;
    if (const std::size_t at = expected.find("KEEP/C/"); at != std::string::npos) {
      expected.replace(at, std::string("KEEP/C/MAVO/POP/JOHN.FLD").size(), kept_file);
    }
    EXPECT_EQ(output, expected);
    EXPECT_EQ(drive_.read("MAVO/POP/JOHN.FLD"), c.purged ? Kept("a") + Kept("c") : mailbox);
    EXPECT_FALSE(drive_.exists("MAVO/POP/JOHN.BSY"));
    EXPECT_FALSE(drive_.exists("MAVO/POP/JOHN.BAK"));
    EXPECT_EQ(keep.Kept(), c.kept);
    EXPECT_EQ(base::InternalErrorCount(), 0);
  }
}

}  // namespace
}  // namespace boxmend::messages

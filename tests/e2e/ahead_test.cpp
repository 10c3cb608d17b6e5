// The store run with directories taken ahead of the report (BOXMEND_AHEAD): whatever fails,
// and wherever, the report and the tree are those of the run that takes one directory after
// the other, and no mail is lost. Each case runs both ways over the same store, with the same
// faults on the layer's host-call seam.
#include <gtest/gtest.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "filesys/host_faults.h"
#include "test_support.h"

namespace boxmend {
namespace {

namespace fs = std::filesystem;
using filesys::BeforeCall;
using filesys::FailCall;
using filesys::HostCall;
using filesys::HostFault;
using testing::TempDrive;

constexpr int kDirectories = 4;
constexpr int kBoxes = 3;
constexpr std::size_t kPage = 4096;

// A message; one marked deleted carries padding bytes more in its body.
std::string Message(const std::string& id, bool deleted, std::size_t padding = 0) {
  return "From a@x Mon Dec 20 10:00:00 2010" + std::string(deleted ? " [|d|]" : "") +
         "\r\nMessage-ID: <" + id + ">\r\nSubject: s\r\n\r\nbody of " + id + "\r\n" +
         std::string(padding, 'p') + (padding > 0 ? "\r\n" : "");
}

// D0 to D3 of kBoxes mailboxes, each with a message kept and one marked deleted (padded by
// padding(d, b) bytes), on drive C: at store. D2\U1 has an index file.
void MakeStore(const fs::path& store, const std::function<std::size_t(int, int)>& padding) {
  std::string authority;
  for (int d = 0; d < kDirectories; ++d) {
    for (int b = 0; b < kBoxes; ++b) {
      const std::string name = "D" + std::to_string(d) + "/U" + std::to_string(b);
      const std::string id = std::to_string(d) + "." + std::to_string(b);
      authority += "POP3 u" + id + "@x.org * * C:\\POP\\D" + std::to_string(d) + "\\U" +
                   std::to_string(b) + "\r\n";
      fs::create_directories(store / "POP" / ("D" + std::to_string(d)));
      std::ofstream(store / "POP" / (name + ".FLD"), std::ios::binary)
          << Message("kept-" + id, false) << Message("gone-" + id, true, padding(d, b));
    }
  }
  std::ofstream(store / "POP/D2/U1.IDX", std::ios::binary) << "index";
  fs::create_directories(store / "MAVO");
  std::ofstream(store / "MAVO/MAVO.CTL", std::ios::binary)
      << "MAIL_AUTH C:\\MAVO\\AUTH.TXT\r\nSMTP POP_READ=7 POP_UNREAD=30\r\n";
  std::ofstream(store / "MAVO/AUTH.TXT", std::ios::binary) << authority;
}

std::size_t NoPadding(int, int) {
  return 0;
}

// Every file below root by its path, with its bytes.
std::map<std::string, std::string> Tree(const fs::path& root) {
  std::map<std::string, std::string> tree;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.is_regular_file()) {
      tree[fs::relative(entry.path(), root).string()] = testing::ReadBytes(entry.path());
    }
  }
  return tree;
}

// Each kept message once in the store's mailbox files, whatever they are called now.
void ExpectNoMailLost(const fs::path& store, const std::string& context) {
  std::map<std::string, int> ids;
  for (const auto& entry : fs::recursive_directory_iterator(store)) {
    const std::string extension = entry.path().extension().string();
    if (entry.is_regular_file() && (extension == ".FLD" || extension == ".BSY")) {
      testing::CountMessageIds(testing::ReadBytes(entry.path()), ids);
    }
  }
  for (int d = 0; d < kDirectories; ++d) {
    for (int b = 0; b < kBoxes; ++b) {
      const std::string id = "kept-" + std::to_string(d) + "." + std::to_string(b);
      EXPECT_EQ(ids[id], 1) << context << ": " << id;
    }
  }
}

struct Outcome {
  testing::RunResult result;
  std::map<std::string, std::string> tree;
  int hits = 0;  // of the first fault
};

// Empties the small disk's directory.
void Clear(const fs::path& directory) {
  for (const auto& entry : fs::directory_iterator(directory)) fs::remove_all(entry.path());
}

// One run over a fresh store, BOXMEND_AHEAD=ahead, with the faults make_faults gives for it.
// The store is drive C:, the working directory its root: a temporary directory, or a small
// disk (whose free space is then its own).
Outcome RunOnce(int ahead,
                const std::function<std::vector<HostFault>(const fs::path&)>& make_faults,
                const testing::SmallDisk* disk = nullptr,
                const std::function<std::size_t(int, int)>& padding = NoPadding) {
  TempDrive drive;
  const fs::path store = disk != nullptr ? disk->path() : drive.root();
  if (disk != nullptr) {
    Clear(store);
    ::setenv("BOXMEND_DRIVE_C", store.c_str(), 1);
    fs::current_path(store);
  } else {
    ::setenv("BOXMEND_FREE_C", "100000000", 1);
  }
  MakeStore(store, padding);
  ::setenv("BOXMEND_AHEAD", std::to_string(ahead).c_str(), 1);
  Outcome outcome;
  {
    const std::vector<HostFault> faults = make_faults(store);
    const filesys::FaultPlan plan(faults);
    outcome.result = testing::RunInProcess("");
    if (!faults.empty()) outcome.hits = plan.Hits(0);
  }
  ::unsetenv("BOXMEND_AHEAD");
  ::unsetenv("BOXMEND_FREE_C");
  outcome.tree = Tree(store / "POP");
  ExpectNoMailLost(store / "POP", "ahead " + std::to_string(ahead));
  if (disk != nullptr) {
    fs::current_path(drive.root());
    Clear(store);
  }
  return outcome;
}

// Waits (two seconds at the most) until expected mailboxes of D1 to D3 wait for their
// commit: the busy file and its copy are there, the copy as short as the purge makes it.
void AwaitLaterDirectoriesPending(const fs::path& store, int expected) {
  if (std::string_view(std::getenv("BOXMEND_AHEAD")) == "1") return;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  const std::size_t purged = Message("kept-0.0", false).size();
  for (;;) {
    int pending = 0;
    for (int d = 1; d < kDirectories; ++d) {
      for (int b = 0; b < kBoxes; ++b) {
        const fs::path base = store / "POP" / ("D" + std::to_string(d)) / ("U" + std::to_string(b));
        std::error_code error;
        if (fs::exists(base.string() + ".BSY") &&
            fs::file_size(base.string() + ".BAK", error) == purged) {
          ++pending;
        }
      }
    }
    if (pending == expected || std::chrono::steady_clock::now() > deadline) {
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // The last copy's flush and hand-off come right after its last write.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

void ExpectSameAsOneAfterTheOther(const Outcome& one, const Outcome& ahead,
                                  const std::string& context) {
  EXPECT_EQ(ahead.result.exit_code, one.result.exit_code) << context;
  EXPECT_EQ(ahead.result.output, one.result.output) << context;
  EXPECT_EQ(ahead.tree, one.tree) << context;
}

// The third internal error comes in D0 once every mailbox of the later directories that can
// be rewritten waits for its commit: they are all given back, and the run leaves the tree of
// a run that never came to them. D3\U1 is not in the folder format and D3\U2 lacks its last
// line end: neither is set aside or repaired before its turn.
TEST(AheadTest, TheThirdInternalErrorGivesBackWhatWaitsInLaterDirectories) {
  const std::string unended = Message("kept-3.2", false) + "From a@x Mon Dec 20 10:00:00 2010";
  const std::string unformed = "junk\r\n" + Message("kept-3.1", false);
  const auto faults = [&](const fs::path& store) {
    std::ofstream(store / "POP/D3/U1.FLD", std::ios::binary) << unformed;
    std::ofstream(store / "POP/D3/U2.FLD", std::ios::binary) << unended;
    return std::vector<HostFault>{
        FailCall(HostCall::kRead, EIO, 1, "*/POP/D0/U*.BSY", 2),
        BeforeCall(HostCall::kRead,
                   [store](const std::string&) { AwaitLaterDirectoriesPending(store, 7); }, 1,
                   "*/POP/D0/U2.BSY"),
        FailCall(HostCall::kRead, EIO, 1, "*/POP/D0/U2.BSY")};
  };
  const Outcome one = RunOnce(1, faults);
  const Outcome ahead = RunOnce(4, faults);
  ASSERT_TRUE(testing::HasLine(one.result.output, "Too many internal errors! PLEASE REPORT!"))
      << one.result.output;
  ExpectSameAsOneAfterTheOther(one, ahead, "third internal error");
  // Nothing of the later directories was changed.
  EXPECT_EQ(ahead.tree.at("D3/U0.FLD"), Message("kept-3.0", false) + Message("gone-3.0", true));
  EXPECT_EQ(ahead.tree.at("D3/U1.FLD"), unformed);
  EXPECT_EQ(ahead.tree.at("D3/U2.FLD"), unended);
  EXPECT_EQ(ahead.tree.count("D3/U0.BAK"), 0u);
}

// A fault at each point of a commit that a later directory's mailbox hands on, and at the
// flush before it: the report says what the run on one thread says, the tree is its tree.
TEST(AheadTest, AFaultAtEachPointOfAHandedOnCommit) {
  // A full disk stays full for the mailbox (every call hit): a thread ahead of the report
  // that finds it full does the mailbox again in its turn, which must find it full too.
  struct Case {
    const char* name;
    HostCall call;
    int error;
    const char* pattern;
  };
  const std::vector<Case> cases = {
      {"the copy's flush, disk full", HostCall::kSync, ENOSPC, "*/POP/D2/U1.BAK"},
      {"the copy's flush, I/O error", HostCall::kSync, EIO, "*/POP/D2/U1.BAK"},
      {"the directory's flush", HostCall::kSync, EIO, "*/POP/D2"},
      {"the copy's last write", HostCall::kWrite, ENOSPC, "*/POP/D2/U1.BAK"},
      {"the replace", HostCall::kRename, EIO, "*/POP/D2/U1.BAK"},
      {"the original's erase", HostCall::kUnlink, EIO, "*/POP/D2/U1.BAK"},
      {"the bring-in", HostCall::kRename, EIO, "*/POP/D2/U1.FLD"},
      {"the index's erase", HostCall::kUnlink, EIO, "*/POP/D2/U1.IDX"},
  };
  for (const Case& c : cases) {
    const auto faults = [&c](const fs::path&) {
      // The second of each kind where the first is the lock's (the bring-in's rename).
      const int nth =
          c.call == HostCall::kRename && std::string(c.pattern).ends_with(".FLD") ? 2 : 1;
      return std::vector<HostFault>{
          FailCall(c.call, c.error, nth, c.pattern, c.error == ENOSPC ? 0 : 1)};
    };
    const Outcome one = RunOnce(1, faults);
    const Outcome ahead = RunOnce(4, faults);
    EXPECT_GE(one.hits, 1) << c.name;
    EXPECT_GE(ahead.hits, 1) << c.name;
    ExpectSameAsOneAfterTheOther(one, ahead, c.name);
  }
}

// A program opens the busy file of a later directory's mailbox once its copy is flushed and
// handed on: the commit finds the lease broken and gives the mailbox back with what the
// program wrote; nothing is committed.
TEST(AheadTest, ALeaseBrokenWhileTheCommitWaitsGivesTheMailboxBack) {
  std::vector<pid_t> writers;
  const auto faults = [&writers](const fs::path& store) {
    const std::string busy = (store / "POP/D2/U1.BSY").string();
    return std::vector<HostFault>{BeforeCall(
        HostCall::kClose,
        [&writers, busy](const std::string&) {
          writers.push_back(testing::StartWriter(busy,
                                                 "From w@x Mon Dec 20 10:00:00 2010\r\n"
                                                 "Message-ID: <late>\r\n\r\nlate\r\n"));
        },
        1, "*/POP/D2/U1.BAK")};
  };
  const Outcome one = RunOnce(1, faults);
  const Outcome ahead = RunOnce(4, faults);
  for (const pid_t writer : writers) EXPECT_TRUE(testing::WriterDone(writer));
  ASSERT_TRUE(testing::HasLine(one.result.output,
                               "  + Mailbox C:\\POP\\D2\\U1.FLD is open in another program; left "
                               "as it is."))
      << one.result.output;
  ExpectSameAsOneAfterTheOther(one, ahead, "lease broken");
  EXPECT_NE(ahead.tree.at("D2/U1.FLD").find("gone-2.1"), std::string::npos);
  EXPECT_NE(ahead.tree.at("D2/U1.FLD").find("<late>"), std::string::npos);
}

// The store on a disk of its own of 8 MiB, of which a copy made ahead of the report leaves
// an eighth free for the work before it; mailboxes of three pages that their purge makes one
// page, so that each commit gives two pages back. D1\U0 fits in its turn with less room to
// spare than later directories' copies take while they wait for their commit: they must not
// count against it. D3\U2 does not fit in its turn.
TEST(AheadTest, FreeSpaceNearTheLimitIsFoundAsOnOneThread) {
  testing::SmallDisk disk(8 << 20);
  if (!disk.mounted()) GTEST_SKIP() << "a small disk takes root";
  constexpr std::uint64_t kRoom = 1100 * 1024;  // when the scan begins
  const auto padding = [](int d, int b) -> std::size_t {
    // Room in its turn: kRoom and two pages from each of D0's three commits.
    if (d == 1 && b == 0) return kRoom + 6 * kPage - 3 * kPage;
    if (d == 3 && b == 2) return 3 << 20;
    return 2 * kPage;
  };
  // Fills the disk up to kRoom when the sweeps before the scan first list D0: the run has
  // found room enough for its work by then.
  const auto faults = [](const fs::path& store) {
    return std::vector<HostFault>{BeforeCall(
        HostCall::kListDir,
        [store](const std::string&) {
          struct statvfs info {};
          ::statvfs(store.c_str(), &info);
          const std::uint64_t free = info.f_bavail * info.f_frsize;
          if (free > kRoom) {
            std::ofstream(store / "FILLER", std::ios::binary) << std::string(free - kRoom, 'x');
          }
        },
        1, "*/POP/D0*")};
  };
  const Outcome one = RunOnce(1, faults, &disk, padding);
  const Outcome ahead = RunOnce(4, faults, &disk, padding);
  ASSERT_TRUE(testing::HasLine(
      one.result.output, "  * Not enough free disk space to purge mailbox C:\\POP\\D3\\U2.FLD"))
      << one.result.output;
  ASSERT_FALSE(testing::HasLine(
      one.result.output, "  * Not enough free disk space to purge mailbox C:\\POP\\D1\\U0.FLD"))
      << one.result.output;
  ExpectSameAsOneAfterTheOther(one, ahead, "free space");
}

// A directory count that cannot be used is refused before anything is touched.
TEST(AheadTest, AnUnusableCountIsRefusedBeforeTheStoreIsTouched) {
  for (const char* value : {"0", "65", "four", "4x", "007x"}) {
    TempDrive drive;
    MakeStore(drive.root(), NoPadding);
    const testing::RunResult result =
        testing::RunProgram(drive.root(), "", std::string("BOXMEND_AHEAD=") + value);
    EXPECT_EQ(result.exit_code, 1) << value;
    EXPECT_EQ(result.output, testing::kBanner + "Error: BOXMEND_AHEAD=" + value +
                                 ": the directories to scan at once must be a whole number "
                                 "from 1 to 64.\r\n")
        << value;
    EXPECT_EQ(drive.read("POP/D0/U0.FLD"), Message("kept-0.0", false) + Message("gone-0.0", true))
        << value;
    EXPECT_FALSE(drive.exists("BOXMEND.TMP")) << value;
  }
}

// With /F on a terminal the scan stays on one thread, so that Escape aborts the mailbox on
// the screen: two Escapes typed ahead stop the first mailbox of each of the first two
// directories, as with one directory at a time.
TEST(AheadTest, EscapeUnderFixStopsTheMailboxOnTheScreen) {
  const std::string mailbox =
      "From a@b Mon Jan  1 10:00:00 2001\r\nFrom: <a@b>\r\nTo: <j@x>\r\nTo: <j@x>\r\n\r\n"
      "body\r\n";
  std::string output[2];
  for (int ahead : {1, 4}) {
    TempDrive drive;
    drive.write("MAVO.CTL", "MAIL_AUTH C:\\AUTH.TXT\r\n");
    drive.write("AUTH.TXT", "POP3 ann@example.org secret x C:\\A\\ANN\r\n"
                            "POP3 bob@example.org secret x C:\\B\\BOB\r\n"
                            "POP3 cid@example.org secret x C:\\C\\CID\r\n");
    drive.write("A/ANN.FLD", mailbox);
    drive.write("B/BOB.FLD", mailbox);
    drive.write("C/CID.FLD", mailbox);
    const testing::TerminalRun run = testing::RunOnTerminal(
        drive.root(), {"0", "/F"}, "\x1b\x1b", {"BOXMEND_AHEAD=" + std::to_string(ahead)});
    EXPECT_EQ(run.exit_code, 0) << run.output;
    output[ahead == 1 ? 0 : 1] = run.output;
    EXPECT_EQ(drive.read("A/ANN.FLD"), mailbox) << ahead;
    EXPECT_EQ(drive.read("B/BOB.FLD"), mailbox) << ahead;
    EXPECT_NE(drive.read("C/CID.FLD"), mailbox) << ahead;
  }
  EXPECT_EQ(output[1], output[0]);
}

}  // namespace
}  // namespace boxmend

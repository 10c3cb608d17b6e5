#include "filesys/kept_tree.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "filesys/kept_mail.h"
#include "test_support.h"

namespace boxmend::filesys {
namespace {

using boxmend::testing::TempDrive;
using boxmend::testing::TempKeep;

void WriteHost(const std::filesystem::path& path, const std::string& bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

class KeptTreeTest : public ::testing::Test {
 protected:
  // A kept run of ours with the kept files given (kept path -> bytes).
  void MakeRun(const std::string& name, const std::vector<std::pair<std::string, std::string>>& files) {
    WriteHost(keep_.root() / name / kRestoreLogName, "");
    for (const auto& [path, bytes] : files) WriteHost(keep_.root() / name / path, bytes);
  }
  std::vector<std::string> RunNames() {
    std::vector<std::string> names;
    for (const KeptRun& run : KeptRuns()) names.push_back(run.name);
    return names;
  }
  TempDrive drive_;
  TempKeep keep_;
};

// Only trees of ours count as kept runs: a run's name, and its restore log or nothing in it.
TEST_F(KeptTreeTest, OnlyOurTreesAreKeptRuns) {
  MakeRun("20261224T000000Z", {});
  MakeRun("20261225T120000Z-2", {});
  std::filesystem::create_directory(keep_.root() / "20261201T000000Z");  // stopped while made
  WriteHost(keep_.root() / "20261202T000000Z" / "notes.txt", "an operator's");
  WriteHost(keep_.root() / "20261203T000000Z", "a file");
  std::filesystem::create_directory_symlink(keep_.root() / "20261224T000000Z",
                                            keep_.root() / "20261204T000000Z");
  std::filesystem::create_directory(keep_.root() / "20261205T000000Z");
  std::filesystem::create_directory(keep_.root() / "20261205T000000Z" / kRestoreLogName);
  MakeRun("backup", {});
  EXPECT_EQ(RunNames(), (std::vector<std::string>{"20261201T000000Z", "20261224T000000Z",
                                                  "20261225T120000Z-2"}));
  const std::optional<KeptRun> run = FindKeptRun("20261224T000000Z");
  ASSERT_TRUE(run);
  EXPECT_EQ(run->host_path, (keep_.root() / "20261224T000000Z").string());
  EXPECT_EQ(run->started, 1798070400);
  EXPECT_FALSE(FindKeptRun("20261202T000000Z"));
}

// A run's kept files are the plain files below its drive letters, in order; a link there is
// no kept file, and erasing the run removes the link, never what it leads to.
TEST_F(KeptTreeTest, KeptFilesAndTheErasureNeverFollowLinks) {
  MakeRun("20261224T000000Z", {{"C/MAVO/POP/MARY.FLD", "From m\n"},
                               {"C/MAVO/POP/JOHN.FLD", "From j\n"},
                               {"D/JOHN.FLD", "From d\n"},
                               {"notes/JOHN.FLD", "not kept"}});
  drive_.write("OUTSIDE/JOHN.FLD", "outside");
  std::filesystem::create_directory_symlink(drive_.host("OUTSIDE"),
                                            keep_.root() / "20261224T000000Z" / "C" / "LINK");
  const KeptRun run = *FindKeptRun("20261224T000000Z");
  std::vector<std::string> found;
  for (const KeptMailbox& mailbox : KeptMailboxes(run)) {
    found.push_back(mailbox.dos_path + " " + std::to_string(mailbox.size));
  }
  EXPECT_EQ(found, (std::vector<std::string>{"C:\\MAVO\\POP\\JOHN.FLD 7",
                                             "C:\\MAVO\\POP\\MARY.FLD 7", "D:\\JOHN.FLD 7"}));
  EXPECT_TRUE(EraseKeptRun(run));
  EXPECT_FALSE(std::filesystem::exists(keep_.root() / "20261224T000000Z"));
  EXPECT_EQ(drive_.read("OUTSIDE/JOHN.FLD"), "outside");
}

// Separators are counted at line starts only, also where a read of the file cuts one.
TEST_F(KeptTreeTest, MessagesAreCountedAcrossReads) {
  const std::size_t chunk = std::size_t{1} << 20;
  for (std::size_t cut = 0; cut <= 6; ++cut) {
    std::string bytes = "From a\nx From b\n";
    bytes += std::string(chunk - bytes.size() - cut, 'x');
    bytes += "\nFrom c\nFrom\nFrom d\n";
    MakeRun("20261224T000000Z", {{"C/JOHN.FLD", bytes}});
    const KeptRun run = *FindKeptRun("20261224T000000Z");
    EXPECT_EQ(CountKeptMessages(run, KeptMailboxes(run).front()), 3u) << cut;
  }
}

// The log gives each kept file its last whole record; a line a kill cut short counts for
// nothing and spoils no record written after it.
TEST_F(KeptTreeTest, TheRestoreLogHoldsTheLastWholeRecordOfEach) {
  MakeRun("20261224T000000Z", {});
  const KeptRun run = *FindKeptRun("20261224T000000Z");
  using State = RestoreRecord::State;
  WriteRestoreRecord(run, "C/A.FLD", {State::kPending, 2049, 77});
  WriteRestoreRecord(run, "C/B.FLD", {State::kPending, 1, 2});
  WriteRestoreRecord(run, "C/B.FLD", {State::kDone});
  {
    std::ofstream log(keep_.root() / "20261224T000000Z" / kRestoreLogName, std::ios::app);
    log << "done C/A.F";
  }
  std::map<std::string, RestoreRecord> records = ReadRestoreLog(run);
  EXPECT_EQ(records["C/A.FLD"].state, State::kPending);
  EXPECT_EQ(records["C/A.FLD"].device, 2049u);
  EXPECT_EQ(records["C/A.FLD"].inode, 77u);
  EXPECT_EQ(records["C/B.FLD"].state, State::kDone);
  WriteRestoreRecord(run, "C/A.FLD", {State::kUndone});
  records = ReadRestoreLog(run);
  EXPECT_EQ(records["C/A.FLD"].state, State::kUndone);
  EXPECT_EQ(records.count("C/A.F"), 0u);
}

}  // namespace
}  // namespace boxmend::filesys

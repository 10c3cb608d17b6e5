#include "mailbox/locked_mailbox.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "filesys/dos_paths.h"
#include "filesys/layer_operation.h"
#include "journal_records.h"
#include "test_support.h"

namespace boxmend::mailbox {
namespace {

using testing::TempDrive;

constexpr const char* kFolder = "C:\\POP\\JOHN.FLD";
const std::string kMail = "From a@x Mon Jan  1 12:00:00 2001\nX: a\n\nbody\n";

// The names in POP/, sorted.
std::vector<std::string> Names(const TempDrive& drive) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(drive.host("POP"))) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::optional<LockedMailbox> LockJohn() {
  std::optional<LockedMailbox> locked;
  testing::ConsoleOutput([&] {
    const filesys::LayerOperation snapshot;
    locked = LockedMailbox::Lock(kFolder);
  });
  return locked;
}

// Every end of a lock, and a handle dropped unused: the files it leaves, its answer and the
// journal's records (a mailbox given back as it was taken leaves none).
TEST(LockedMailboxTest, EveryEndLeavesTheMailboxAsItSays) {
  struct Case {
    const char* name;
    std::vector<std::string> beside;  // made in POP/ once locked ("-NAME": removed)
    std::function<bool(LockedMailbox&)> end;
    bool answer;
    std::vector<std::string> names;  // in POP/ afterwards
    std::vector<std::string> events;
  } cases[] = {
      {"dropped unused",
       {"JOHN.LCK"},
       [](LockedMailbox&) { return true; },
       true,
       {"JOHN.FLD", "JOHN.LCK"},
       {}},
      {"given back",
       {"JOHN.LCK"},
       [](LockedMailbox& m) { return std::move(m).GiveBack(); },
       true,
       {"JOHN.FLD", "JOHN.LCK"},
       {}},
      {"unlocked",
       {"JOHN.LCK"},
       [](LockedMailbox& m) { return std::move(m).Unlock(); },
       true,
       {"JOHN.FLD"},
       {"locked", "erased", "unlocked"}},
      {"set aside",
       {},
       [](LockedMailbox& m) { return std::move(m).SetAside(); },
       true,
       {"JOHN.BAD"},
       {"locked", "set_aside"}},
      // The busy file gone (its copy had taken its place and failed after): the copy is the
      // mailbox.
      {"a copy brought in",
       {"JOHN.WRK", "-JOHN.BSY"},
       [](LockedMailbox& m) { return std::move(m).BringIn("C:\\POP\\JOHN.WRK"); },
       true,
       {"JOHN.FLD"},
       {"locked", "restored"}},
      {"left",
       {},
       [](LockedMailbox& m) {
         std::move(m).Leave();
         return true;
       },
       true,
       {"JOHN.BSY"},
       {"locked"}},
      {"given back beside mail delivered meanwhile",
       {"JOHN.FLD"},
       [](LockedMailbox& m) { return std::move(m).GiveBack(); },
       false,
       {"JOHN.BSY", "JOHN.FLD"},
       {"locked"}},
  };
  for (const Case& c : cases) {
    TempDrive drive;
    drive.write("POP/JOHN.FLD", kMail);
    testing::JournalGuard journal(drive.root() / "journal.jsonl");
    {
      std::optional<LockedMailbox> locked = LockJohn();
      ASSERT_TRUE(locked) << c.name;
      EXPECT_EQ(locked->busy(), "C:\\POP\\JOHN.BSY");
      EXPECT_EQ(locked->size_bytes(), kMail.size());
      for (const std::string& name : c.beside) {
        if (name[0] == '-') {
          std::filesystem::remove(drive.host("POP/" + name.substr(1)));
        } else {
          drive.write("POP/" + name, name);
        }
      }
      filesys::ForgetDirectoryIndex();
      bool answer = false;
      testing::ConsoleOutput([&] { answer = c.end(*locked); });
      EXPECT_EQ(answer, c.answer) << c.name;
      testing::ConsoleOutput([&] { locked.reset(); });
    }
    EXPECT_EQ(Names(drive), c.names) << c.name;
    std::vector<std::string> events;
    for (const nlohmann::json& record : journal.Records()) events.push_back(record["event"]);
    EXPECT_EQ(events, c.events) << c.name;
  }
}

// The step after the check is to hold the mailbox on: the unlock's lock marker goes and the
// destination is looked for, but nothing is renamed; beside mail delivered meanwhile the lock
// is spent and the busy file left for the next run, as a refused unlock leaves it.
TEST(LockedMailboxTest, PassOnDoesAllOfAnUnlockButTheRename) {
  for (const bool delivered : {false, true}) {
    TempDrive drive;
    drive.write("POP/JOHN.FLD", kMail);
    std::optional<LockedMailbox> locked = LockJohn();
    ASSERT_TRUE(locked);
    drive.write("POP/JOHN.LCK", "");
    const std::string more = kMail + "more\n";
    drive.write("POP/JOHN.BSY", more);
    if (delivered) drive.write("POP/JOHN.FLD", kMail);
    filesys::ForgetDirectoryIndex();
    bool passed = !delivered;
    testing::ConsoleOutput([&] { passed = locked->PassOn(); });
    EXPECT_EQ(passed, !delivered);
    EXPECT_EQ(locked->held(), !delivered);
    if (passed) {
      EXPECT_EQ(locked->size_bytes(), more.size());
    }
    const std::vector<std::string> busy_only = {"JOHN.BSY"};
    const std::vector<std::string> dual = {"JOHN.BSY", "JOHN.FLD"};
    EXPECT_EQ(Names(drive), delivered ? dual : busy_only);
    testing::ConsoleOutput([&] { locked.reset(); });
    // Dropped: passed on, it goes back; spent, it stays as it was.
    EXPECT_EQ(Names(drive), delivered ? dual : std::vector<std::string>{"JOHN.FLD"});
  }
}

// One owner at a time: a handle moved from gives nothing back; the busy file it opened goes
// with the move, and its stamp tells a write made since the open; a copy that takes the busy
// file's place is the busy file from then on, under the same lock.
TEST(LockedMailboxTest, OneOwnerTheBusyFileAndACopyInItsPlace) {
  TempDrive drive;
  drive.write("POP/JOHN.FLD", kMail);
  std::optional<LockedMailbox> first = LockJohn();
  ASSERT_TRUE(first);
  char head[5];
  ASSERT_EQ(first->Busy().Read(head, sizeof head), sizeof head);
  LockedMailbox second = std::move(*first);
  testing::ConsoleOutput([&] { first.reset(); });
  EXPECT_TRUE(drive.exists("POP/JOHN.BSY")) << "a moved-from handle gives nothing back";
  ASSERT_TRUE(second.BusyOpen());
  EXPECT_TRUE(testing::ConsoleOutput([&] { EXPECT_TRUE(second.Unchanged()); }).empty());
  const int writer = ::open(drive.host("POP/JOHN.BSY").c_str(), O_WRONLY | O_APPEND);
  ASSERT_GE(writer, 0);
  ASSERT_EQ(::write(writer, "x\n", 2), 2);
  ::close(writer);
  EXPECT_EQ(testing::ConsoleOutput([&] { EXPECT_FALSE(second.Unchanged()); }),
            "  + Mailbox C:\\POP\\JOHN.FLD was written to while it was busy; left as it was.\r\n");
  drive.write("POP/JOHN.BAK", "copy\n");
  filesys::ForgetDirectoryIndex();
  testing::ConsoleOutput([&] { EXPECT_TRUE(second.ReplaceBy("C:\\POP\\JOHN.BAK")); });
  EXPECT_FALSE(second.BusyOpen());
  char copy[5];
  ASSERT_EQ(second.Busy().Read(copy, sizeof copy), sizeof copy);
  EXPECT_EQ(std::string(copy, sizeof copy), "copy\n");
  testing::ConsoleOutput([&] { EXPECT_TRUE(std::move(second).GiveBack()); });
  EXPECT_EQ(Names(drive), std::vector<std::string>{"JOHN.FLD"});
  EXPECT_EQ(drive.read("POP/JOHN.FLD"), "copy\n");
}

}  // namespace
}  // namespace boxmend::mailbox

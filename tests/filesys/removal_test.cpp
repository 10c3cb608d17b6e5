/*
 * Runs the erase, tree removal, rename and directory creation calls on a temporary drive and
 * compares their answers, their console lines and what is left on the host disk. Each test lays
 * out host files in a TempDrive of its own and then calls in with DOS paths, often in another
 * letter case than the host names. Where the printed lines matter, Take is read straight after the
 * calls it judges, as it hands over the text gathered so far and starts afresh. Two tests use a
 * FaultPlan to change the disk just before a chosen unlink, so a race happens at a fixed point and
 * not by timing.
 */
#include "filesys/removal.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "base/run_options.h"
#include "console_capture.h"
#include "filesys/dos_failure.h"
#include "filesys/drives.h"
#include "filesys/host_faults.h"
#include "test_support.h"

namespace boxmend::filesys {
namespace {

using boxmend::testing::ConsoleCapture;
using boxmend::testing::TempDrive;

// The host would still unlink such a file, since that needs write permission on the directory and
// not on the file. A refusal seen in these tests therefore comes from the layer's own reading of
// the mode.
void MakeReadOnly(const TempDrive& drive, const char* relative) {
  ::chmod(drive.host(relative).c_str(), 0444);
}

// Needs a host file system that takes user extended attributes; elsewhere the assertion fails.
void MakeHidden(const TempDrive& drive, const char* relative) {
  // 0x22 is the DOS hidden bit (02h) with the archive bit (20h). The 4 is the text's length
  // without its closing null.
  ASSERT_EQ(::setxattr(drive.host(relative).c_str(), "user.DOSATTRIB", "0x22", 4, 0), 0);
}

TEST(EraseFileTest, PlainFilesMissingFilesAndTheirLines) {
  TempDrive drive;
  drive.write("pop/john.idx", "");
  ConsoleCapture console;
  EXPECT_TRUE(EraseFile("C:\\POP\\JOHN.IDX"));
  EXPECT_FALSE(drive.exists("pop/john.idx"));
  EXPECT_EQ(console.Take(), "[V]   Erasing file C:\\POP\\JOHN.IDX\r\n[D] Success erasing file\r\n");
  // The same path again, now gone: a missing file counts as erased. Only the not-found line comes,
  // so the lookup is done before the erase is announced.
  EXPECT_TRUE(EraseFile("C:\\POP\\JOHN.IDX"));
  EXPECT_EQ(console.Take(), "[D] Request to erase C:\\POP\\JOHN.IDX, but file not found.\r\n");
}

// The walk meets a.bak, b.bak and c.bak in that order: the first goes, the second is refused and
// ends the walk, the third is never tried. A false answer can thus leave a pattern half erased.
TEST(EraseFileTest, PatternStopsAtTheFirstReadOnlyFile) {
  TempDrive drive;
  for (const char* name : {"pop/a.bak", "pop/b.bak", "pop/c.bak", "pop/keep.fld"}) {
    drive.write(name, "x");
  }
  MakeReadOnly(drive, "pop/b.bak");
  ConsoleCapture console;
  // 5 is the DOS code for access denied. The error line names the pattern, not the file that
  // refused.
  EXPECT_FALSE(EraseFile("C:\\POP\\*.BAK"));
  EXPECT_EQ(console.Take(),
            "[V]   Erasing file C:\\POP\\*.BAK\r\n"
            "[V]   Error, file erase failed with 5 on C:\\POP\\*.BAK\r\n");
  EXPECT_FALSE(drive.exists("pop/a.bak"));
  EXPECT_TRUE(drive.exists("pop/b.bak"));
  EXPECT_TRUE(drive.exists("pop/c.bak"));  // after the refused one: left
  EXPECT_TRUE(drive.exists("pop/keep.fld"));
}

TEST(EraseFileTest, WhatIsLeftMakesItFail) {
  TempDrive drive;
  drive.write("pop/hidden.idx", "");
  MakeHidden(drive, "pop/hidden.idx");
  drive.write("pop/plain.idx", "");
  drive.write("pop/locked.fld", "");
  MakeReadOnly(drive, "pop/locked.fld");
  drive.write("pop/MavoLang.Idx", "");
  drive.write("pop/sub.idx/inner.txt", "");
  // `left` is the host path that must still be there after the call.
  struct Case {
    const char* path;
    bool answer;
    const char* lines;
    const char* left;
  } cases[] = {
      {"C:\\POP\\HIDDEN.IDX", false,
       "[V]   Erasing file C:\\POP\\HIDDEN.IDX\r\n"
       "[V]   Error, file erase failed with 0 on C:\\POP\\HIDDEN.IDX\r\n",
       "pop/hidden.idx"},
      {"C:\\POP\\LOCKED.FLD", false,
       "[V]   Erasing file C:\\POP\\LOCKED.FLD\r\n"
       "[V]   Error, file erase failed with 5 on C:\\POP\\LOCKED.FLD\r\n",
       "pop/locked.fld"},
      {"C:\\POP\\mavolang.IDX", false, "", "pop/MavoLang.Idx"},
      // The first match is the hidden file: the walk erases the plain one, the hidden one
      // stays, and so the answer is false.
      {"C:\\POP\\*.IDX", false,
       "[V]   Erasing file C:\\POP\\*.IDX\r\n"
       "[V]   Error, file erase failed with 0 on C:\\POP\\*.IDX\r\n",
       "pop/hidden.idx"},
  };
  ConsoleCapture console;
  // The cases share one drive and run in order: hidden.idx, kept by the first, is what the last
  // one's pattern meets first. The number in the error line differs by cause, 5 for the read-only
  // file and 0 for the hidden one, while MavoLang.Idx is refused without a line.
  for (const Case& c : cases) {
    EXPECT_EQ(EraseFile(c.path), c.answer) << c.path;
    EXPECT_EQ(console.Take(), c.lines) << c.path;
    EXPECT_TRUE(drive.exists(c.left)) << c.path;
  }
  EXPECT_FALSE(drive.exists("pop/plain.idx"));
  EXPECT_TRUE(drive.exists("pop/MavoLang.Idx"));  // the server's file, never erased
  // sub.idx matches *.IDX too, but a directory met by the pattern's walk is not taken down with
  // the files.
  EXPECT_TRUE(drive.exists("pop/sub.idx/inner.txt"));
}

// The first match decides for the whole pattern. As aaa.bak is a directory, the pattern itself is
// handed to the tree removal, which removes nothing, so the plain bbb.bak stays as well.
TEST(EraseFileTest, PatternWhoseFirstMatchIsADirectory) {
  TempDrive drive;
  drive.write("pop/aaa.bak/inner.txt", "");
  drive.write("pop/bbb.bak", "");
  ConsoleCapture console(true, false);
  EXPECT_FALSE(EraseFile("C:\\POP\\*.BAK"));
  EXPECT_EQ(console.Take(),
            "[V]   C:\\POP\\*.BAK looks like a directory, using DELTREE.\r\n"
            "[V]   Removing directory C:\\POP\\*.BAK\r\n");
  EXPECT_TRUE(drive.exists("pop/aaa.bak/inner.txt"));
  EXPECT_TRUE(drive.exists("pop/bbb.bak"));
}

TEST(EraseFileTest, DirectoryIsRemovedAsATree) {
  TempDrive drive;
  drive.write("pop/old/a.txt", "");
  EXPECT_TRUE(EraseFile("C:\\POP\\OLD"));
  EXPECT_FALSE(drive.exists("pop/old"));
}

// An empty mailbox is erased under its lease: one that a delivery holds open (made, not yet
// written) is left; one that a delivery reaches as it goes (its open found the name just
// before the erase) keeps what it wrote, in a file of that name made anew.
TEST(EraseEmptyFileTest, ADeliveryIntoItIsNeverErasedWithIt) {
  const std::string mail = "From a@x Mon Jan  1 12:00:00 2001\n\nnew\n";
  struct Case {
    const char* name;
    bool held_open;     // a delivery has it open before
    bool reached_late;  // a delivery's open reaches it right before the erase
    EmptyErase answer;
    bool stays;
    std::string bytes;  // the mailbox afterwards, when it stays
  } cases[] = {
      {"nobody uses it", false, false, EmptyErase::kErased, false, ""},
      {"a delivery holds it open", true, false, EmptyErase::kInUse, true, mail},
      {"a delivery reaches it as it goes", false, true, EmptyErase::kErased, true, mail},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh drive for each case, as the mailbox must start out empty and unused.
    TempDrive drive;
    drive.write("POP/JOHN.FLD", "");
    const std::string host = drive.host("POP/JOHN.FLD").string();
    // Linux refuses a lease while another descriptor has the file open for writing, so holding
    // this one open is enough to turn the answer into kInUse.
    const int held = c.held_open ? ::open(host.c_str(), O_WRONLY | O_APPEND) : -1;
    pid_t writer = -1;
    // No case expects kRefused, so it cannot pass for an answer.
    EmptyErase answer = EmptyErase::kRefused;
    {
      std::vector<HostFault> faults;
      if (c.reached_late) {
        // Starts the delivery before the first unlink of the mailbox, when the erase has already
        // decided to go on. The writer is a process of its own because opening a leased file can
        // block until the lease is given up, which this thread could not do while waiting in that
        // open.
        faults.push_back(BeforeCall(
            HostCall::kUnlink, [&](const std::string&) { writer = testing::StartWriter(host, mail); },
            1, "*/POP/JOHN.FLD"));
      }
      const FaultPlan plan(std::move(faults));
      ConsoleCapture console;
      answer = EraseEmptyFile("C:\\POP\\JOHN.FLD");
    }
    // Written only after the erase has answered. Had the name been removed, these bytes would go
    // into a file without a name and the read below would not find them.
    if (held >= 0) {
      ASSERT_EQ(::write(held, mail.data(), mail.size()), static_cast<ssize_t>(mail.size()));
      ::close(held);
    }
    // The writer has to finish before the mailbox is read, or the checks could run ahead of its
    // bytes.
    if (writer >= 0) {
      EXPECT_TRUE(testing::WriterDone(writer));
    }
    EXPECT_EQ(answer, c.answer);
    EXPECT_EQ(drive.exists("POP/JOHN.FLD"), c.stays);
    EXPECT_EQ(drive.read("POP/JOHN.FLD"), c.bytes);
  }
}

TEST(DelTreeTest, RemovesNestedTrees) {
  TempDrive drive;
  drive.write("pop/tree/a.fld", "");
  drive.write("pop/tree/b/c.fld", "");
  drive.write("pop/tree/b/d/e.fld", "");
  drive.mkdir("pop/tree/b/empty");
  drive.write("pop/tree/z.fld", "");  // after the subdirectory: the level goes on
  drive.write("outside/keep.txt", "kept");
  std::filesystem::create_directory_symlink(drive.host("outside"), drive.host("pop/tree/link"));
  ConsoleCapture console(false, false);
  // The path ends in two backslashes, which must not keep the directory from being found.
  EXPECT_TRUE(DelTree("C:\\POP\\TREE\\\\"));
  EXPECT_FALSE(drive.exists("pop/tree"));
  EXPECT_EQ(drive.read("outside/keep.txt"), "kept");  // the link went, not what it points at
}

// A directory of the tree swapped for a link out of the drive (RENAME_EXCHANGE with a link
// that lay elsewhere) while the tree is removed: whatever the walk erases from then on it
// erases beneath the drive's root, so the files outside stay every one.
TEST(DelTreeTest, DirectorySwappedForALinkOutsideWhileItIsRemoved) {
  TempDrive drive;
  const std::filesystem::path outside = drive.root().string() + "-outside";
  std::filesystem::create_directories(outside);
  // The same names inside and outside: a walk that followed the link would find just the files it
  // is about to erase.
  for (const char* name : {"f1.dat", "f2.dat", "f3.dat"}) {
    drive.write(std::string("pop/john.idx/sub/") + name, "index");
    std::ofstream(outside / name) << "outside";
  }
  std::filesystem::create_directory_symlink(outside, drive.host("pop/swap"));
  ConsoleCapture console(false, false);
  {
    const FaultPlan plan({BeforeCall(
        HostCall::kUnlink,
        [&](const std::string&) {
          // The exchange is one step, so the walk never finds the name missing. Afterwards the
          // real directory, with its files, lies at pop/swap.
          ASSERT_EQ(::renameat2(AT_FDCWD, drive.host("pop/swap").c_str(), AT_FDCWD,
                                drive.host("pop/john.idx/sub").c_str(), RENAME_EXCHANGE),
                    0);
        },
        1, "*/john.idx/sub/*")});
    EXPECT_FALSE(EraseFile("C:\\POP\\JOHN.IDX"));
    // Shows that the swap did take place; without it the checks below would prove nothing.
    EXPECT_EQ(plan.Hits(0), 1);
  }
  for (const char* name : {"f1.dat", "f2.dat", "f3.dat"}) {
    std::ifstream in(outside / name);
    std::string bytes;
    in >> bytes;
    EXPECT_EQ(bytes, "outside") << name;
  }
  // The link now standing in the directory's place is left too, which is why the answer is false.
  EXPECT_TRUE(std::filesystem::is_symlink(drive.host("pop/john.idx/sub")));
  // This directory lies beside the drive's root, so it is removed here by hand.
  std::filesystem::remove_all(outside);
}

TEST(DelTreeTest, FailuresLeaveTheTree) {
  TempDrive drive;
  drive.write("ro/a.fld", "");
  drive.write("ro/b.fld", "");
  drive.write("ro/c.fld", "");
  MakeReadOnly(drive, "ro/b.fld");
  drive.write("hid/h.fld", "");
  MakeHidden(drive, "hid/h.fld");
  drive.write("hid/p.fld", "");
  drive.write("file.txt", "");
  ConsoleCapture console(false, false);
  EXPECT_FALSE(DelTree("C:\\RO"));
  EXPECT_FALSE(drive.exists("ro/a.fld"));
  EXPECT_TRUE(drive.exists("ro/b.fld"));
  EXPECT_TRUE(drive.exists("ro/c.fld"));  // stopped at once
  // A hidden file does not stop the walk as a read-only one does: p.fld still goes, but h.fld
  // keeps the directory from being empty.
  EXPECT_FALSE(DelTree("C:\\HID"));
  EXPECT_FALSE(drive.exists("hid/p.fld"));
  EXPECT_TRUE(drive.exists("hid/h.fld"));
  // Unlike EraseFile, which answers true for a missing file, a missing tree is a failure.
  EXPECT_FALSE(DelTree("C:\\MISSING"));
  EXPECT_TRUE(DelTree("C:\\FILE.TXT"));  // a file is erased as a file
  EXPECT_FALSE(drive.exists("file.txt"));
  EXPECT_FALSE(DelTree("C:\\"));
}

// RemoveDir reports a refusal by throwing, and it takes only an empty directory.
TEST(RemoveDirTest, ThrowsWhenRefused) {
  TempDrive drive;
  drive.write("full/x", "");
  drive.mkdir("empty");
  EXPECT_THROW(RemoveDir("C:\\FULL"), DosFailure);
  EXPECT_NO_THROW(RemoveDir("C:\\EMPTY"));
  EXPECT_FALSE(drive.exists("empty"));
}

// A destination that exists is never erased to make room, whatever it is: the rename is
// refused in silence and both files stay as they were. A free name is taken.
TEST(RenameFileTest, AnExistingDestinationIsNeverReplaced) {
  TempDrive drive;
  drive.write("pop/john.bak", "new");
  drive.write("pop/john.fld", "old");
  drive.write("pop/mary.bak", "new");
  drive.write("pop/mary.fld", "old");
  MakeReadOnly(drive, "pop/mary.fld");
  drive.write("pop/rita.bak", "new");
  ConsoleCapture console(false, false);
  for (const char* name : {"JOHN", "MARY"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(RenameFile(std::string("C:\\POP\\") + name + ".BAK",
                            std::string("C:\\POP\\") + name + ".FLD"));
  }
  // Taken after both refusals, so neither of them printed a line.
  EXPECT_EQ(console.Take(), "");
  for (const char* name : {"john", "mary"}) {
    EXPECT_EQ(drive.read(std::string("pop/") + name + ".fld"), "old");
    EXPECT_EQ(drive.read(std::string("pop/") + name + ".bak"), "new");
  }
  EXPECT_TRUE(RenameFile("C:\\POP\\RITA.BAK", "C:\\POP\\RITA.FLD"));
  EXPECT_EQ(drive.read("pop/RITA.FLD"), "new");  // spelled as the program spells it
  EXPECT_FALSE(drive.exists("pop/rita.bak"));
  EXPECT_FALSE(RenameFile("C:\\POP\\NONE.BAK", "C:\\POP\\NONE.FLD"));
}

// Both spellings name one file when case is ignored, so the source itself must not count as an
// existing destination.
TEST(RenameFileTest, NewSpellingOfTheSameNameKeepsTheFile) {
  TempDrive drive;
  drive.write("pop/john.fld", "mail");
  ConsoleCapture console(false, false);
  EXPECT_TRUE(RenameFile("C:\\POP\\john.fld", "C:\\POP\\JOHN.FLD"));
  EXPECT_EQ(drive.read("pop/JOHN.FLD"), "mail");
}

// D: is mapped to a directory inside C:'s own tree, where a host rename would succeed. The refusal
// therefore rests on the letters alone.
TEST(RenameFileTest, NeverAcrossDriveLetters) {
  TempDrive drive;
  drive.write("pop/john.fld", "x");
  drive.write("d/john.fld", "y");
  ::setenv("BOXMEND_DRIVE_D", drive.host("d").c_str(), 1);
  ReloadDrives();
  ConsoleCapture console;
  EXPECT_FALSE(RenameFile("C:\\POP\\JOHN.FLD", "D:\\JOHN.FLD"));
  // Here the destination is free, so the refusal cannot come from an existing file as it could in
  // the call before.
  EXPECT_FALSE(RenameFile("c:\\POP\\JOHN.FLD", "d:\\NEW.FLD"));
  EXPECT_EQ(console.Take(), "");
  EXPECT_TRUE(RenameFile("c:\\POP\\JOHN.FLD", "C:\\POP\\JOHN.BSY"));  // same letter, any case
  ::unsetenv("BOXMEND_DRIVE_D");
  // The mapping has to be read again after the variable is gone, or D: would stay known to later
  // tests.
  ReloadDrives();
  EXPECT_EQ(drive.read("d/john.fld"), "y");
  EXPECT_EQ(drive.read("pop/JOHN.BSY"), "x");
}

TEST(MakePathTest, CreatesFromTheTopDown) {
  TempDrive drive;
  drive.mkdir("mavo");
  struct Case {
    const char* path;
    bool answer;
    const char* lines;
    const char* made;  // nullptr: nothing new
  } cases[] = {
      {"C:\\A\\B\\C\\D", true, "[V]   Make directory C:\\A\\B\\C\\D\r\n", "A/B/C/D"},
      {"C:\\MAVO\\POP\\\\", true, "[V]   Make directory C:\\MAVO\\POP\r\n", "mavo/POP"},
      {"C:\\", true, "[V]   Make directory C:\r\n[V]   - Unable to create root path.\r\n", nullptr},
      {"NOSLASH", false,
       "[V]   Make directory NOSLASH\r\n"
       "[V]   - Path does not contain any slash marks. Malformed?\r\n",
       nullptr},
      {"C:\\MAVO", false, "[V]   Make directory C:\\MAVO\r\n", nullptr},  // nothing to make
      {"\\\\SERVER\\SHARE", false, "[V]   Make directory \\\\SERVER\\SHARE\r\n", nullptr},
      {"Q:\\X\\Y", false, "[V]   Make directory Q:\\X\\Y\r\n", nullptr},
      {"\\TOP\\NEXT", true, "[V]   Make directory \\TOP\\NEXT\r\n", "TOP/NEXT"},
  };
  ConsoleCapture console(true, false);
  for (const Case& c : cases) {
    EXPECT_EQ(MakePath(c.path), c.answer) << c.path;
    EXPECT_EQ(console.Take(), c.lines) << c.path;
    if (c.made != nullptr) {
      EXPECT_TRUE(std::filesystem::is_directory(drive.host(c.made))) << c.path;
    }
  }
  // A path with two leading backslashes must not be taken for one from the drive's root, as
  // \TOP\NEXT rightly is.
  EXPECT_FALSE(drive.exists("SERVER"));
  EXPECT_FALSE(drive.exists("SHARE"));
}

// FILE is a plain file, so SUB cannot be made below it nor DEEP below that, and the file must not
// be replaced to make room.
TEST(MakePathTest, FailedLevelFailsTheDeeperOnes) {
  TempDrive drive;
  drive.write("file", "");
  ConsoleCapture console(false, false);
  EXPECT_FALSE(MakePath("C:\\FILE\\SUB\\DEEP"));
  EXPECT_TRUE(std::filesystem::is_regular_file(drive.host("file")));
}

TEST(MakePathTest, RefusedInNetworkMode) {
  TempDrive drive;
  ConsoleCapture console(false, false);
  base::Options.NetworkMode = true;
  EXPECT_FALSE(MakePath("C:\\NEW"));
  // This line comes even with both console flags off, where the other calls here print nothing.
  EXPECT_EQ(console.Take(), "  Error: function not available in LAN mode.\r\n");
  EXPECT_FALSE(drive.exists("NEW"));
}

}  // namespace
}  // namespace boxmend::filesys

/*
 * Runs DOS file searches against a real host directory and checks which entries come back, in what
 * order, and with which attributes, sizes and times. The fixture fills the directory d through
 * host calls before each of its tests, which then ask for it by DOS path, so case, wildcards and
 * attributes all have to be translated on the way. DirectorySearch gives the whole listing,
 * FirstMatch only its first entry, and EntryOf looks up one name without a mask.
 */
#include "filesys/directory_search.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <filesystem>

#include "filesys/dos_attributes.h"
#include "test_support.h"

namespace boxmend::filesys {
namespace {

using boxmend::testing::TempDrive;

// Passing the size keeps the bytes after an embedded NUL. A failed assertion returns from this
// helper only, so the caller's setup goes on after the failure is recorded.
void SetDosAttrib(const TempDrive& drive, const char* relative, const std::string& value) {
  ASSERT_EQ(
      ::setxattr(drive.host(relative).c_str(), "user.DOSATTRIB", value.data(), value.size(), 0), 0);
}

// Puts a space after each name, the last one too, so one string comparison checks spelling, order
// and count at once. An empty listing gives an empty string.
std::string Names(const std::vector<DirEntry>& entries) {
  std::string names;
  for (const DirEntry& entry : entries) names += entry.name + " ";
  return names;
}

// A directory of every kind of entry that a search must tell apart.
class DirectorySearchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    drive_.write("d/b.fld", "12345");
    drive_.write("d/A.FLD", "1");
    drive_.write("d/c.FLD", "");
    drive_.write("d/_under.fld", "");  // '_' sorts after the capitals, before the small letters
    // Read-only comes from the host mode 0444 alone here; no DOS attribute value is stored.
    drive_.write("d/readonly.fld", "");
    ::chmod(drive_.host("d/readonly.fld").c_str(), 0444);
    drive_.write("d/hidden.fld", "");
    // 0x22 is hidden (0x02) plus archive (0x20).
    SetDosAttrib(drive_, "d/hidden.fld", "0x22");
    drive_.write("d/system.fld", "");
    // The length 7 counts four text characters, the NUL and two bytes after it; without it the
    // string would end at the NUL. The text 0x24 is system (0x04) plus archive (0x20).
    SetDosAttrib(drive_, "d/system.fld", std::string("0x24\0\x01\x02", 7));
    drive_.write("d/.dot.fld", "");
    drive_.mkdir("d/sub.fld");
    ::mkfifo(drive_.host("d/fifo.fld").c_str(), 0644);
    // Both link targets are relative, so the host resolves them from d, where the links lie.
    std::filesystem::create_symlink("b.fld", drive_.host("d/link.fld"));
    std::filesystem::create_directory_symlink("sub.fld", drive_.host("d/dirlink.fld"));
    drive_.write("d/other.txt", "");
  }
  TempDrive drive_;
};

// A mask bit adds a kind of entry to the plain files and takes none away. Read-only files need no
// bit. '_' (0x5F) lies above 'S' (0x53) but below 's' (0x73), so _under.fld after system.fld means
// that names are ordered by their upper-case form.
TEST_F(DirectorySearchTest, MaskDecidesHiddenSystemAndDirectories) {
  struct Case {
    std::uint8_t mask;
    const char* names;
  } cases[] = {
      {0, "A.FLD b.fld c.FLD dirlink.fld link.fld readonly.fld _under.fld "},
      {kAttrHidden,
       ".dot.fld A.FLD b.fld c.FLD dirlink.fld hidden.fld link.fld readonly.fld "
       "_under.fld "},
      {kAttrSystem, "A.FLD b.fld c.FLD dirlink.fld link.fld readonly.fld system.fld _under.fld "},
      {kAttrDirectory, "A.FLD b.fld c.FLD dirlink.fld link.fld readonly.fld sub.fld _under.fld "},
      {kAttrAllEntries,
       ".dot.fld A.FLD b.fld c.FLD dirlink.fld hidden.fld link.fld readonly.fld "
       "sub.fld system.fld _under.fld "},
  };
  for (const Case& c : cases) {
    // The cast prints the mask as a number; a uint8_t would be streamed as a character.
    EXPECT_EQ(Names(DirectorySearch("C:\\D\\*.FLD", c.mask)), c.names) << int(c.mask);
  }
}

TEST_F(DirectorySearchTest, AttributesSizesAndLinks) {
  struct Case {
    const char* name;
    std::uint8_t attributes;
    std::uint64_t size;
  } cases[] = {
      {"A.FLD", kAttrArchive, 1},
      {"b.fld", kAttrArchive, 5},
      {"readonly.fld", kAttrReadOnly | kAttrArchive, 0},
      {"hidden.fld", kAttrHidden | kAttrArchive, 0},  // from the attribute, not added twice
      {"system.fld", kAttrSystem | kAttrArchive, 0},
      {".dot.fld", kAttrHidden | kAttrArchive, 0},
      {"sub.fld", kAttrDirectory, 0},
      {"link.fld", kAttrArchive, 5},     // a link is a plain file with its target's size
      {"dirlink.fld", kAttrArchive, 0},  // ... and never a directory
  };
  // A narrower mask would leave out the hidden, system and directory entries that the cases look
  // for.
  std::vector<DirEntry> entries = DirectorySearch("C:\\D\\*.*", kAttrAllEntries);
  for (const Case& c : cases) {
    auto found = std::find_if(entries.begin(), entries.end(),
                              [&](const DirEntry& e) { return e.name == c.name; });
    // Has to end the test on failure, because the next lines dereference the iterator.
    ASSERT_NE(found, entries.end()) << c.name;
    EXPECT_EQ(int(found->attributes), int(c.attributes)) << c.name;
    EXPECT_EQ(found->size, c.size) << c.name;
  }
}

TEST_F(DirectorySearchTest, FifosSocketsAndNamesDosCannotSpellAreNeverListed) {
  // Binding creates the socket's file, and closing the descriptor does not remove it, so the entry
  // is still there when the search runs.
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::string socket_path = drive_.host("d/sock.fld").string();
  // Strictly less leaves room for a closing NUL, which the zeroed address already holds.
  ASSERT_LT(socket_path.size(), sizeof(address.sun_path));
  std::copy(socket_path.begin(), socket_path.end(), address.sun_path);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  ::close(fd);
  // The escape ends before 'n', which is no hex digit, so the name holds the byte 1 followed by
  // "name.fld".
  drive_.write("d/bad\x01name.fld", "");
  drive_.write("d/wild?.fld", "");
  std::string all = Names(DirectorySearch("C:\\D\\*.*", kAttrAllEntries));
  EXPECT_EQ(all.find("fifo"), std::string::npos) << all;
  EXPECT_EQ(all.find("sock"), std::string::npos) << all;
  // No other entry in d contains "name", so a hit could only be the file with the control
  // character.
  EXPECT_EQ(all.find("name"), std::string::npos) << all;
  EXPECT_EQ(all.find("wild"), std::string::npos) << all;
  EXPECT_EQ(EntryOf("C:\\D\\FIFO.FLD"), std::nullopt);
  EXPECT_EQ(EntryOf("C:\\D\\SOCK.FLD"), std::nullopt);
}

// A name without wildcards is still subject to the mask: the hidden file appears only when its bit
// is given. A missing directory or an empty last part yields an empty listing, not an error.
TEST_F(DirectorySearchTest, PlainNameFindsOneEntryCaseBlind) {
  EXPECT_EQ(Names(DirectorySearch("C:\\D\\B.FLD", 0)), "b.fld ");
  EXPECT_EQ(Names(DirectorySearch("C:\\D\\HIDDEN.FLD", 0)), "");
  EXPECT_EQ(Names(DirectorySearch("C:\\D\\HIDDEN.FLD", kAttrHidden)), "hidden.fld ");
  EXPECT_EQ(Names(DirectorySearch("C:\\NONE\\*.*", kAttrAllEntries)), "");
  EXPECT_EQ(Names(DirectorySearch("C:\\D\\", kAttrAllEntries)), "");
  std::optional<DirEntry> entry = EntryOf("c:\\d\\SYSTEM.FLD");
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->name, "system.fld");
}

// Sends each pattern through both calls, so that they cannot drift apart. S*.* fits sub.fld and
// system.fld, but the directory mask leaves only the first.
TEST_F(DirectorySearchTest, FirstMatchIsTheListingsFirstEntry) {
  struct Case {
    const char* pattern;
    std::uint8_t mask;
    const char* first;  // nullptr: none
  } cases[] = {
      {"C:\\D\\*.*", kAttrAllEntries, ".dot.fld"},
      {"C:\\D\\*.*", 0, "A.FLD"},
      {"C:\\D\\H*.FLD", 0, nullptr},  // only the hidden file matches
      {"C:\\D\\H*.FLD", kAttrHidden, "hidden.fld"},
      {"C:\\D\\S*.*", kAttrDirectory, "sub.fld"},
      {"C:\\D\\F*.*", kAttrAllEntries, nullptr},  // a FIFO is nothing
      {"C:\\D\\B.FLD", 0, "b.fld"},
      {"C:\\D\\*.TXT", 0, "other.txt"},
      {"C:\\NONE\\*.*", kAttrAllEntries, nullptr},
  };
  for (const Case& c : cases) {
    std::optional<DirEntry> first = FirstMatch(c.pattern, c.mask);
    std::vector<DirEntry> all = DirectorySearch(c.pattern, c.mask);
    if (c.first == nullptr) {
      EXPECT_EQ(first, std::nullopt) << c.pattern;
      EXPECT_TRUE(all.empty()) << c.pattern;
    } else {
      ASSERT_TRUE(first) << c.pattern;
      EXPECT_EQ(first->name, c.first) << c.pattern;
      ASSERT_FALSE(all.empty()) << c.pattern;
      EXPECT_EQ(all.front().name, c.first) << c.pattern;
    }
  }
}

// One listed file is removed and a matching one added after the search; the vector must still name
// b.fld and must not gain new.fld.
TEST_F(DirectorySearchTest, AnswerIsASnapshot) {
  std::vector<DirEntry> entries = DirectorySearch("C:\\D\\*.FLD", 0);
  std::filesystem::remove(drive_.host("d/b.fld"));
  drive_.write("d/new.fld", "");
  EXPECT_EQ(Names(entries), "A.FLD b.fld c.FLD dirlink.fld link.fld readonly.fld _under.fld ");
}

TEST(DirectorySearchDateTest, ModifiedTimeOfTheEntryOrOfALinksTarget) {
  TempDrive drive;
  drive.write("f.txt", "");
  auto when = std::filesystem::file_time_type::clock::now() - std::chrono::hours(48);
  // The target is dated two days back while the link is made now, so taking the link's own time
  // would give a different value.
  std::filesystem::last_write_time(drive.host("f.txt"), when);
  std::filesystem::create_symlink("f.txt", drive.host("l.txt"));
  std::optional<DirEntry> file = EntryOf("F.TXT");
  std::optional<DirEntry> link = EntryOf("L.TXT");
  ASSERT_TRUE(file && link);
  // A bound of 47 hours leaves an hour of slack below the 48 set above.
  EXPECT_LT(file->modified, std::time(nullptr) - 47 * 3600);
  EXPECT_EQ(link->modified, file->modified);
}

}  // namespace
}  // namespace boxmend::filesys

#include "filesys/file_traits.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <tuple>

#include "filesys/dos_attributes.h"
#include "filesys/dos_paths.h"
#include "filesys/host_faults.h"
#include "test_support.h"

namespace boxmend::filesys {
namespace {

namespace fs = std::filesystem;
using boxmend::testing::TempDrive;

using namespace std::string_literals;

// Reads the attribute of a link itself, not of what it points at. An attribute that is absent, or
// longer than the 256-byte buffer, comes back as the text none. The value is built from the
// returned size, so NUL bytes inside it are compared too.
std::string xattr_of(const fs::path& path, const char* name = "user.DOSATTRIB") {
  char value[256];
  const ssize_t size = ::lgetxattr(path.c_str(), name, value, sizeof value);
  return size < 0 ? "none" : std::string(value, static_cast<std::size_t>(size));
}

void set_xattr(const fs::path& path, const char* name, const std::string& value) {
  ASSERT_EQ(::lsetxattr(path.c_str(), name, value.data(), value.size(), 0), 0) << name;
}

// A POSIX ACL as the kernel keeps it in system.posix_acl_access or _default: a version, then
// (tag, permissions, id) entries in order of tag and id.
std::string posix_acl(std::initializer_list<std::tuple<std::uint16_t, std::uint16_t, std::uint32_t>>
                          entries) {
  std::string value("\x02\x00\x00\x00", 4);
  for (const auto& [tag, permissions, id] : entries) {
    for (std::uint32_t field : {std::uint32_t{tag}, std::uint32_t{permissions}}) {
      value += static_cast<char>(field & 0xFF);
      value += static_cast<char>(field >> 8 & 0xFF);
    }
    for (int shift = 0; shift < 32; shift += 8) value += static_cast<char>(id >> shift & 0xFF);
  }
  return value;
}
constexpr std::uint32_t kNoId = 0xFFFFFFFF;
constexpr std::uint16_t kUserObj = 0x01, kUser = 0x02, kGroupObj = 0x04, kMask = 0x10,
                        kOther = 0x20;
// user::rw-, user:8:rw-, group::---, mask::rw-, other::---: mode 0660, but the group has no
// access and user 8 has.
const std::string kMailUserAcl = posix_acl({{kUserObj, 6, kNoId}, {kUser, 6, 8},
                                            {kGroupObj, 0, kNoId}, {kMask, 6, kNoId},
                                            {kOther, 0, kNoId}});

struct Traits {
  uid_t uid = 0;
  gid_t gid = 0;
  mode_t mode = 0;
};

Traits traits_of(const fs::path& path) {
  struct stat status {};
  EXPECT_EQ(::lstat(path.c_str(), &status), 0);
  // The mask drops the file type and keeps the permissions with the set-ID and sticky bits, so a
  // mode such as 02660 can be compared whole.
  return {status.st_uid, status.st_gid, status.st_mode & 07777};
}

// What Samba 4.17 writes for a file cleared of every attribute: version 5, attributes and
// create time present.
const std::string kSambaPlain =
    "\x00\x00\x05\x00\x05\x00\x00\x00\x11\x00\x00\x00\x00\x00\x00\x00"
    "\x80\x3e\xd5\xde\xb1\x9d\xd9\x01"s;

TEST(CopyDirectoryTraitsTest, NewDirectoryTakesModeOwnerAndDosAttributes) {
  TempDrive drive;
  drive.mkdir("OLD");
  drive.mkdir("NEW");
  // The explicit length carries the NUL bytes; taken as a plain C string the value would end after
  // 0x12.
  const std::string samba_value("0x12\0\0\0\x03binary", 14);
  ASSERT_EQ(::setxattr(drive.host("OLD").c_str(), "user.DOSATTRIB", samba_value.data(),
                       samba_value.size(), 0),
            0);
  set_xattr(drive.host("OLD"), "user.note", "kept");
  const bool root = ::geteuid() == 0;
  if (root) {
    ASSERT_EQ(::chown(drive.host("OLD").c_str(), 1234, 5678), 0);
  }
  fs::permissions(drive.host("OLD"), fs::perms(02750));

  EXPECT_TRUE(CopyDirectoryTraits("C:\\OLD", "C:\\NEW"));

  struct stat status {};
  ASSERT_EQ(::stat(drive.host("NEW").c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 02750u);
  if (root) {
    EXPECT_EQ(status.st_uid, 1234u);
    EXPECT_EQ(status.st_gid, 5678u);
  }
  EXPECT_EQ(xattr_of(drive.host("NEW")), samba_value);
  EXPECT_EQ(xattr_of(drive.host("NEW"), "user.note"), "kept");
}

TEST(CopyDirectoryTraitsTest, RefusesWhatIsNoDirectory) {
  TempDrive drive;
  drive.mkdir("DIR");
  drive.write("FILE", "x");
  // The link leads to a real directory, so a copy that followed it would succeed; the table
  // expects false with LINK on either side.
  fs::create_directory_symlink("DIR", drive.host("LINK"));
  ForgetDirectoryIndex();
  const fs::perms before = fs::status(drive.host("DIR")).permissions();
  struct Case {
    const char* from;
    const char* to;
  } cases[] = {
      {"C:\\FILE", "C:\\DIR"}, {"C:\\LINK", "C:\\DIR"}, {"C:\\MISSING", "C:\\DIR"},
      {"C:\\DIR", "C:\\FILE"}, {"C:\\DIR", "C:\\LINK"}, {"C:\\DIR", "C:\\MISSING"},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(CopyDirectoryTraits(c.from, c.to)) << c.from << " -> " << c.to;
  }
  EXPECT_EQ(fs::status(drive.host("DIR")).permissions(), before);
}

TEST(CopyReplacedFileTraitsTest, CopyTakesOwnerModeAndAttributesWithTheArchiveBit) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a file another owner takes root";
  TempDrive drive;
  drive.write("BOX.BSY", "mail");
  drive.write("BOX.BAK", "copy");
  const fs::path original = drive.host("BOX.BSY");
  set_xattr(original, "user.DOSATTRIB", kSambaPlain);
  set_xattr(original, "user.note", "kept\0as is"s);
  set_xattr(original, "security.NTACL", "\x04\x00acl"s);
  set_xattr(original, "trusted.other", "not carried");
  ASSERT_EQ(::chown(original.c_str(), 1234, 5678), 0);
  // The mode is set after the owner because chown may clear the set-group-ID bit in 02660.
  ASSERT_EQ(::chmod(original.c_str(), 02660), 0);

  EXPECT_TRUE(CopyReplacedFileTraits("C:\\BOX.BSY", "C:\\BOX.BAK"));

  const fs::path copy = drive.host("BOX.BAK");
  const Traits traits = traits_of(copy);
  EXPECT_EQ(traits.uid, 1234u);
  EXPECT_EQ(traits.gid, 5678u);
  EXPECT_EQ(traits.mode, 02660u);
  // Just the byte at index 12 may differ: 0x00 becomes 0x20, the archive bit, and the rest of the
  // binary value, create time included, stays as it was.
  std::string archived = kSambaPlain;
  archived[12] = '\x20';
  EXPECT_EQ(xattr_of(copy), archived);
  EXPECT_EQ(xattr_of(copy, "user.note"), "kept\0as is"s);
  EXPECT_EQ(xattr_of(copy, "security.NTACL"), "\x04\x00acl"s);
  EXPECT_EQ(xattr_of(copy, "trusted.other"), "none");
  EXPECT_EQ(drive.read("BOX.BAK"), "copy");
  EXPECT_EQ(xattr_of(original), kSambaPlain);  // the original is only read
}

// Each host call of the traits' copy that fails: the listing and the reads of the original's
// attributes, the writes of the copy's, its owner and its mode, the status of either. The copy
// is refused (and the caller abandons the rewrite), except where the failure says there is
// nothing to carry: a file system without attributes, one that went since the listing.
TEST(CopyReplacedFileTraitsTest, EachCallThatFailsRefusesTheCopy) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a file another owner takes root";
  struct Case {
    const char* name;
    HostFault fault;
    bool answer;
  } cases[] = {
      {"nothing fails", FailCall(HostCall::kSync, EIO, 1, "*/nothing"), true},
      // The first read is of user.DOSATTRIB (is the original protected?), the next two list
      // the attributes (the size asked first), and then each one is read.
      {"original's attributes listed", FailCall(HostCall::kGetAttr, EIO, 2, "*/BOX.BSY"), false},
      {"no attributes on this file system", FailCall(HostCall::kGetAttr, ENOTSUP, 2, "*/BOX.BSY"),
       true},
      {"an attribute read", FailCall(HostCall::kGetAttr, EIO, 4, "*/BOX.BSY"), false},
      {"an attribute gone since the listing", FailCall(HostCall::kGetAttr, ENODATA, 4, "*/BOX.BSY"),
       true},
      {"an attribute written", FailCall(HostCall::kSetAttr, ENOSPC, 1, "*/BOX.BAK"), false},
      {"the last attribute written", FailCall(HostCall::kSetAttr, EDQUOT, 2, "*/BOX.BAK"), false},
      {"owner", FailCall(HostCall::kOwner, EPERM, 1, "*/BOX.BAK"), false},
      {"mode", FailCall(HostCall::kOwner, EPERM, 2, "*/BOX.BAK"), false},
      {"original's status", FailCall(HostCall::kStat, EIO, 1, "*/BOX.BSY", 0), false},
      {"copy's open", FailCall(HostCall::kOpen, EMFILE, 1, "*/BOX.BAK"), false},
  };
  for (const Case& c : cases) {
    TempDrive drive;
    drive.write("BOX.BSY", "mail");
    drive.write("BOX.BAK", "copy");
    const fs::path original = drive.host("BOX.BSY");
    set_xattr(original, "user.note", "kept");
    set_xattr(original, "user.other", "too");
    ASSERT_EQ(::chown(original.c_str(), 1234, 5678), 0);
    ASSERT_EQ(::chmod(original.c_str(), 0640), 0);
    ForgetDirectoryIndex();
    bool hit = false;
    HostFault fault = c.fault;
    fault.before = [&](const std::string&) { hit = true; };
    bool answer = !c.answer;
    {
      const FaultPlan plan({fault});
      answer = CopyReplacedFileTraits("C:\\BOX.BSY", "C:\\BOX.BAK");
    }
    EXPECT_EQ(answer, c.answer) << c.name;
    EXPECT_EQ(hit, std::string(c.name) != "nothing fails") << c.name;
    EXPECT_EQ(drive.read("BOX.BSY"), "mail") << c.name << ": the original is only read";
    if (answer) {
      const Traits traits = traits_of(drive.host("BOX.BAK"));
      EXPECT_EQ(traits.uid, 1234u) << c.name;
      EXPECT_EQ(traits.mode, 0640u) << c.name;
    }
  }
}

// The copy takes the POSIX ACL too: without it the mode alone (0660) would give the group what
// the ACL denies it and take from user 8 what it allows. A directory takes its default ACL as
// well. Where the ACL cannot be given, the copy is refused like any trait.
TEST(CopyReplacedFileTraitsTest, PosixAclsAreCarried) {
  TempDrive drive;
  drive.write("BOX.BSY", "mail");
  drive.write("BOX.BAK", "copy");
  drive.mkdir("OLD");
  drive.mkdir("NEW");
  if (::setxattr(drive.host("BOX.BSY").c_str(), "system.posix_acl_access", kMailUserAcl.data(),
                 kMailUserAcl.size(), 0) != 0) {
    GTEST_SKIP() << "no POSIX ACLs on this file system";
  }
  set_xattr(drive.host("OLD"), "system.posix_acl_access", kMailUserAcl);
  set_xattr(drive.host("OLD"), "system.posix_acl_default", kMailUserAcl);
  ForgetDirectoryIndex();

  EXPECT_TRUE(CopyReplacedFileTraits("C:\\BOX.BSY", "C:\\BOX.BAK"));
  EXPECT_TRUE(CopyDirectoryTraits("C:\\OLD", "C:\\NEW"));

  EXPECT_EQ(xattr_of(drive.host("BOX.BAK"), "system.posix_acl_access"), kMailUserAcl);
  EXPECT_EQ(traits_of(drive.host("BOX.BAK")).mode, 0660u);
  EXPECT_EQ(xattr_of(drive.host("NEW"), "system.posix_acl_access"), kMailUserAcl);
  EXPECT_EQ(xattr_of(drive.host("NEW"), "system.posix_acl_default"), kMailUserAcl);

  drive.write("BOX.WRK", "copy");
  const FaultPlan plan({FailCall(HostCall::kSetAttr, EOPNOTSUPP)});
  EXPECT_FALSE(CopyReplacedFileTraits("C:\\BOX.BSY", "C:\\BOX.WRK"));
  EXPECT_EQ(plan.Hits(0), 1);
}

// The hexadecimal text form stays text: 0x800 with the archive bit 0x20 becomes 0x820. A value
// that has the bit already, 0x20 with a trailing NUL, comes back the same to the last byte. The
// mode is copied whatever the attribute holds.
TEST(CopyReplacedFileTraitsTest, DosAttributesKeepTheirForm) {
  struct Case {
    std::optional<std::string> original;
    std::string copy;
  } cases[] = {
      {"0x800", "0x820"},
      {"0x20"s + '\0', "0x20"s + '\0'},
      {"garbage", "garbage"},  // unreadable: carried as it is
      {std::nullopt, "none"},  // none: the copy is archived by having none
  };
  for (const Case& c : cases) {
    TempDrive drive;
    drive.write("BOX.BSY", "mail");
    drive.write("BOX.BAK", "copy");
    if (c.original) set_xattr(drive.host("BOX.BSY"), "user.DOSATTRIB", *c.original);
    ::chmod(drive.host("BOX.BSY").c_str(), 0640);
    EXPECT_TRUE(CopyReplacedFileTraits("C:\\BOX.BSY", "C:\\BOX.BAK"));
    EXPECT_EQ(xattr_of(drive.host("BOX.BAK")), c.copy);
    EXPECT_EQ(traits_of(drive.host("BOX.BAK")).mode, 0640u);
  }
}

TEST(CopyReplacedFileTraitsTest, RefusesLinksDirectoriesAndTheSameFile) {
  TempDrive drive;
  drive.write("BOX.BSY", "mail");
  drive.write("BOX.BAK", "copy");
  drive.write("TARGET", "elsewhere");
  drive.mkdir("DIR");
  ::chmod(drive.host("BOX.BSY").c_str(), 0600);
  ::chmod(drive.host("TARGET").c_str(), 0644);
  fs::create_symlink("TARGET", drive.host("LINK"));
  ForgetDirectoryIndex();
  struct Case {
    const char* original;
    const char* copy;
  } cases[] = {
      {"C:\\BOX.BSY", "C:\\LINK"}, {"C:\\LINK", "C:\\BOX.BAK"},
      {"C:\\BOX.BSY", "C:\\DIR"},  {"C:\\DIR", "C:\\BOX.BAK"},
      {"C:\\BOX.BSY", "C:\\NONE"}, {"C:\\NONE", "C:\\BOX.BAK"},
      {"C:\\BOX.BSY", "C:\\BOX.BSY"},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(CopyReplacedFileTraits(c.original, c.copy)) << c.original << " -> " << c.copy;
  }
  // BOX.BSY has mode 0600, so a copy made through LINK would have turned TARGET from 0644 to 0600.
  EXPECT_EQ(traits_of(drive.host("TARGET")).mode, 0644u);
}

TEST(CopyReplacedFileTraitsTest, NeverForAFileDosCannotErase) {
  // Read-only, hidden or system: the original is never replaced, and a copy given those
  // attributes could not be erased again.
  struct Case {
    const char* name;
    // The values are the archive bit 0x20 plus read-only 1, hidden 2 or system 4. With nullptr no
    // attribute is set, and the refusal has to come from the mode 0444 or from the leading dot of
    // the name.
    const char* dos_attrib;
    mode_t mode;
  } cases[] = {
      {"BOX.BSY", "0x21", 0644}, {"BOX.BSY", "0x22", 0644}, {"BOX.BSY", "0x24", 0644},
      {"BOX.BSY", nullptr, 0444}, {".BOX.BSY", nullptr, 0644},
  };
  for (const Case& c : cases) {
    TempDrive drive;
    drive.write(c.name, "mail");
    drive.write("BOX.BAK", "copy");
    if (c.dos_attrib) set_xattr(drive.host(c.name), "user.DOSATTRIB", c.dos_attrib);
    ::chmod(drive.host(c.name).c_str(), c.mode);
    ::chmod(drive.host("BOX.BAK").c_str(), 0600);
    ForgetDirectoryIndex();
    EXPECT_FALSE(CopyReplacedFileTraits("C:\\"s + c.name, "C:\\BOX.BAK")) << c.name;
    // Mode 0600 differs from the mode of every original in the table, so a refusal that came after
    // part of the copying would show.
    EXPECT_EQ(xattr_of(drive.host("BOX.BAK")), "none") << c.name;
    EXPECT_EQ(traits_of(drive.host("BOX.BAK")).mode, 0600u) << c.name;
  }
}

}  // namespace
}  // namespace boxmend::filesys

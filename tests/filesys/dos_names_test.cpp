#include "filesys/dos_names.h"

#include <gtest/gtest.h>

namespace boxmend::filesys {
namespace {

TEST(MatchesWildcardTest, DosRules) {
  struct Case {
    const char* name;
    const char* pattern;
    bool matches;
  } cases[] = {
      {"JOHN.FLD", "*.FLD", true},
      {"john.fld", "*.FLD", true},
      {"JOHN.FLD", "*.fld", true},
      {"JOHN.BSY", "*.FLD", false},
      {"JOHN.FLDX", "*.FLD", false},
      {"JOHN", "*.FLD", false},
      {"FLD", "*.FLD", false},
      {".FLD", "*.FLD", true},  // empty base, as a host name may have it
      {"JOHN.FLD", "*.*", true},
      {"JOHN", "*.*", true},
      {".profile", "*.*", true},
      {"JOHN", "*", true},
      {"JOHN.FLD", "*", false},  // "*" leaves the extension empty
      {"JOHN", "*.", true},
      {"JOHN.FLD", "JOHN.F?D", true},
      {"JOHN.FD", "JOHN.F?D", false},  // '?' inside a part takes exactly one character
      {"JOHN.FL", "JOHN.FL?", true},   // '?' at the end of a part may take nothing
      {"JOH.FLD", "JOHN?.FLD", false},
      {"JOHN.FLD", "JOHN?.FLD", true},
      {"JO.FLD", "JO??????.FLD", true},
      {"JOHNSMITH.FLD", "JO??????.FLD", false},  // names are not truncated to 8.3
      {"JOHNSMITHLONGNAME.FOLDER", "*.FOLDER", true},
      {"JOHNSMITHLONGNAME.FOLDER", "JOHNSMITHLONGNAME.FOLDER", true},
      {"JOHNSMITHLONGNAME.FOLDER", "JOHNSMIT.FOL", false},
      {"A.B.FLD", "*.FLD", true},  // split at the last dot
      {"A.B.FLD", "A.*", false},
      {"A.B.FLD", "A.B.*", true},
      {"JOHN.FLD", "J*N.FLD", true},  // '*' takes the rest of its part
      {"JXXX.FLD", "J*N.FLD", true},
      {"MAVOLANG.IDX", "*.IDX", true},
      {"JOHN.", "JOHN", true},
      {"", "*.*", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MatchesWildcard(c.name, c.pattern), c.matches) << c.name << " vs " << c.pattern;
  }
}

TEST(IsDosNameTest, RefusesNamesDosCannotSpell) {
  struct Case {
    const char* name;
    bool is_dos;
  } cases[] = {
      {"JOHN.FLD", true},   {"john smith.fld", true},
      {".hidden", true},    {"\xe9t\xe9", true},
      {"", false},          {".", false},
      {"..", false},        {"a\\b", false},
      {"a*b", false},       {"a?b", false},
      {"c:x", false},       {"tab\tname", false},
      {"new\nline", false}, {"del\x7f", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsDosName(c.name), c.is_dos) << c.name;
}

TEST(KeptSpellingTest, BaseKeptLowerCaseExtensionStaysLower) {
  struct Case {
    const char* old_name;
    const char* new_name;
    const char* kept;
  } cases[] = {
      {"alice.fld", "ALICE.BSY", "alice.bsy"},
      {"alice.bsy", "ALICE.FLD", "alice.fld"},
      {"Alice.fld", "ALICE.BAK", "Alice.bak"},
      {"alice.Fld", "ALICE.BSY", "alice.BSY"},  // a mixed extension: the program's letters
      {"alice.FLD", "ALICE.BSY", "alice.BSY"},
      {"ALICE.FLD", "ALICE.BSY", "ALICE.BSY"},
      {"alice.f1", "ALICE.BSY", "alice.bsy"},
      {"alice.1", "ALICE.BSY", "alice.BSY"},  // no letters in the extension
      {"pop", "POP.BAK", "pop.BAK"},             // no extension to follow
      {"pop.BAK", "POP", "pop"},
      {"Pop.dAt", "POP.DAT", "Pop.dAt"},         // the same name: exactly as the host has it
      {"bob.fld", "ALICE.BSY", "ALICE.BSY"},     // another base: the program's spelling
      {"a.b.fld", "A.B.BSY", "a.b.bsy"},
      {"alice", "ALICE.", "alice."},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(KeptSpelling(c.old_name, c.new_name), c.kept) << c.old_name << " " << c.new_name;
  }
}

TEST(HasWildcardTest, QuestionMarkAndStar) {
  EXPECT_TRUE(HasWildcard("A?"));
  EXPECT_TRUE(HasWildcard("*"));
  EXPECT_FALSE(HasWildcard("C:\\POP\\JOHN.FLD"));
}

}  // namespace
}  // namespace boxmend::filesys

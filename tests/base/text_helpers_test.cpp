/*
 * Feeds short literal strings to the case, backslash, field and blank helpers and compares the
 * exact results. The two field getters count fields alike from 1 but part ways on a missing field:
 * GetFieldView answers nullopt, GetField falls back to the text itself.
 */
#include "base/text_helpers.h"

#include <gtest/gtest.h>

#include <optional>
#include <string_view>

namespace boxmend::base {
namespace {

TEST(UpperAsciiTest, OnlyAsciiLettersChange) {
  EXPECT_EQ(UpperAscii("john.fld"), "JOHN.FLD");
  // The neighbours of the letter ranges ({ after z, ` before a, @ before A, [ after Z) and a byte
  // above 127 must come back unchanged.
  EXPECT_EQ(UpperAscii("a\xe9z{`@[Z"), "A\xe9Z{`@[Z");
  EXPECT_EQ(LowerAsciiChar('Q'), 'q');
  EXPECT_EQ(LowerAsciiChar('@'), '@');
  EXPECT_EQ(LowerAsciiChar('['), '[');
}

TEST(WithoutTrailingBackslashesTest, OnlyTheBackslashesAtTheEndGo) {
  EXPECT_EQ(WithoutTrailingBackslashes("C:\\POP\\\\"), "C:\\POP");
  EXPECT_EQ(WithoutTrailingBackslashes("\\"), "");
  // A forward slash is no backslash, so this text keeps its end.
  EXPECT_EQ(WithoutTrailingBackslashes("C:\\POP/"), "C:\\POP/");
}

TEST(GetFieldViewTest, AnswersOnlyWhenTheFieldIsThere) {
  struct Case {
    const char* text;
    int n;
    std::optional<std::string_view> field;
  } cases[] = {
      {"POP3   A    B", 3, "B"}, {"POP3   A    B", 4, std::nullopt}, {"  ONE\t", 0, "ONE"},
      {"", 1, std::nullopt},     {"\tA B", 2, "B"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(GetFieldView(c.text, c.n), c.field) << '"' << c.text << "\" field " << c.n;
  }
}

TEST(GetFieldTest, PicksBlankSeparatedFields) {
  struct Case {
    const char* text;
    int n;
    // Past the last field the whole text comes back with runs of blanks squeezed: field 4 of three
    // is "POP3 A B". Numbers below 1 give the first field.
    const char* field;
  } cases[] = {
      {"POP3   A    B", 2, "A"},
      {"POP3   A    B", 3, "B"},
      {"POP3   A    B", 4, "POP3 A B"},
      {"POP3   A    B", 5, "POP3 A B"},
      {"POP3   A    B", 1, "POP3"},
      {"POP3   A    B", 0, "POP3"},
      {"POP3   A    B", -3, "POP3"},
      {"  POP3\tA \t B  ", 2, "A"},
      {"\tPOP3 A", 1, "POP3"},
      {"ONE", 1, "ONE"},
      {"ONE", 2, "ONE"},
      {"", 1, ""},
      {"   ", 3, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(GetField(c.text, c.n), c.field) << '"' << c.text << "\" field " << c.n;
  }
}

TEST(TrimBlanksTest, RemovesBlanksAtBothEndsOnly) {
  struct Case {
    const char* text;
    const char* trimmed;
  } cases[] = {{"  a b  ", "a b"}, {"a", "a"}, {"   ", ""}, {"", ""}, {"\ta\t", "\ta\t"}};
  // Tabs stay, although the field getters split at them.
  for (const Case& c : cases) {
    EXPECT_EQ(TrimBlanks(c.text), c.trimmed) << '"' << c.text << '"';
    EXPECT_EQ(TrimmedBlanks(c.text), c.trimmed) << '"' << c.text << '"';
  }
}

}  // namespace
}  // namespace boxmend::base

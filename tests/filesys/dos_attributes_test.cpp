#include "filesys/dos_attributes.h"

#include <gtest/gtest.h>

#include <string>

namespace boxmend::filesys {
namespace {

TEST(ParseDosAttribTest, TextUpToTheNul) {
  using namespace std::string_literals;
  struct Case {
    std::string value;
    std::optional<std::uint8_t> attributes;
  } cases[] = {
      {"0x20", 0x20},
      {"0x1", 0x01},
      {"0x22"s + '\0', 0x22},
      {"0x20"s + '\0' + "\x04\x00\x04\x00\x01\x02\xff"s, 0x20},  // newer Samba: binary after
      {"0X27", 0x27},
      {"0xa3", 0xa3},
      {"0x820", 0x20},  // Windows bits above the low byte are not DOS bits
      {"0x00000002", 0x02},
      {"", std::nullopt},
      {"0x", std::nullopt},
      {"20", std::nullopt},
      {"0x2g", std::nullopt},
      {"\x04\x00\x04\x00"s, std::nullopt},
      {" 0x20", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseDosAttrib(c.value), c.attributes) << c.value;
}

}  // namespace
}  // namespace boxmend::filesys

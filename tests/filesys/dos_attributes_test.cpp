#include "filesys/dos_attributes.h"

#include <gtest/gtest.h>

#include <iterator>
#include <string>

namespace boxmend::filesys {
namespace {

using namespace std::string_literals;

// What Samba 4.17 wrote for a file set +r: an empty text part, version 5, valid flags 0x11
// (attributes and create time), attributes 0x21, an NT create time.
const std::string kSambaReadOnly =
    "\x00\x00\x05\x00\x05\x00\x00\x00\x11\x00\x00\x00\x21\x00\x00\x00"
    "\x80\x3e\xd5\xde\xb1\x9d\xd9\x01"s;

std::string little32(std::uint32_t value) {
  std::string bytes;
  for (int i = 0; i < 4; ++i) bytes += static_cast<char>(value >> (8 * i) & 0xFFu);
  return bytes;
}

// A value laid out by hand: the text part and its NUL padded to an even length, the version
// twice, padding to a multiple of 4, then the version's fields (flags first from version 2
// on, the attributes, and zeros up to the version's size; 16 bytes past version 5).
std::string laid(const std::string& text, std::uint16_t version, std::uint32_t attributes,
                 std::uint32_t flags = 0x11) {
  static constexpr std::size_t kInfoSize[] = {0, 40, 52, 44, 24, 16};
  std::string value = text + '\0';
  if (value.size() % 2 != 0) value += '\0';
  const std::string version_bytes{static_cast<char>(version & 0xFFu),
                                  static_cast<char>(version >> 8)};
  value += version_bytes + version_bytes;
  while (value.size() % 4 != 0) value += '\0';
  std::string info = version == 1 ? little32(attributes) : little32(flags) + little32(attributes);
  info.resize(version < std::size(kInfoSize) ? kInfoSize[version] : 16, '\0');
  return value + info;
}

TEST(DecodeDosAttribTest, EveryFormSambaAndWineWrite) {
  struct Case {
    std::string value;
    std::optional<std::uint32_t> attributes;
  } cases[] = {
      {kSambaReadOnly, 0x21},
      {laid("", 5, 0x30), 0x30},  // a directory
      {laid("", 1, 0x02), 0x02},
      {laid("", 2, 0x04, 0x01), 0x04},
      {laid("", 3, 0x21, 0x01), 0x21},
      {laid("", 4, 0x06, 0x51), 0x06},
      {laid("", 5, 0x820), 0x820},  // Windows bits above the DOS byte
      {laid("", 5, 0x01) + "trailing", 0x01},
      // The old text form, alone or before a binary part; the text wins.
      {"0x20", 0x20},
      {"0x1", 0x01},
      {"0x22"s + '\0', 0x22},
      {"0X27", 0x27},
      {"0xa3", 0xa3},
      {"0x00000002", 0x02},
      {laid("0x22", 3, 0x01), 0x22},
      {laid("0x2", 5, 0x01), 0x02},
      {"0x20"s + '\0' + "\x04\x00\x04\x00\x01\x02\xff"s, 0x20},
      // Truncated: cut inside the create time, the attributes, the header.
      {kSambaReadOnly.substr(0, 23), std::nullopt},
      {kSambaReadOnly.substr(0, 16), std::nullopt},
      {kSambaReadOnly.substr(0, 14), std::nullopt},
      {kSambaReadOnly.substr(0, 4), std::nullopt},
      {"\x00"s, std::nullopt},
      {laid("", 1, 0x01).substr(0, 47), std::nullopt},
      {laid("", 3, 0x01).substr(0, 51), std::nullopt},
      // Garbage: no such version, a switch that disagrees, stray text.
      {laid("", 6, 0x01), std::nullopt},
      {"\x00\x00\x00\x00\x00\x00\x00\x00\x11\x00\x00\x00\x21\x00\x00\x00"s + std::string(8, 'x'),
       std::nullopt},
      {"\x00\x00\x05\x00\x04\x00\x00\x00\x11\x00\x00\x00\x21\x00\x00\x00"s + std::string(8, 'x'),
       std::nullopt},
      {"", std::nullopt},
      {"0x", std::nullopt},
      {"20", std::nullopt},
      {"0x2g", std::nullopt},
      {" 0x20", std::nullopt},
      {"\x04\x00\x04\x00"s, std::nullopt},
      {"\xff\xfe\xfd\xfc\x05\x00\x05\x00"s + std::string(20, '\xff'), std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DecodeDosAttrib(c.value), c.attributes) << ::testing::PrintToString(c.value);
  }
}

TEST(DecodeDosAttribTest, DosByteIsTheLowByte) {
  EXPECT_EQ(ParseDosAttrib(laid("", 5, 0x823)), 0x23);
  EXPECT_EQ(ParseDosAttrib("0x820"), 0x20);
  EXPECT_EQ(ParseDosAttrib(kSambaReadOnly.substr(0, 20)), std::nullopt);
}

TEST(WithDosAttributesTest, KeepsTheFormTheValueHad) {
  struct Case {
    std::string value;
    std::uint32_t attributes;
    std::optional<std::string> written;
  } cases[] = {
      // Binary stays binary, byte for byte but the attribute field.
      {kSambaReadOnly, 0x21, kSambaReadOnly},
      {laid("", 5, 0x01, 0x11) + "tail", 0x21, laid("", 5, 0x21, 0x11) + "tail"},
      {laid("", 1, 0x02), 0x22, laid("", 1, 0x22)},
      {laid("", 4, 0x06, 0x51), 0x26, laid("", 4, 0x26, 0x51)},
      // Text stays text, with its NUL and its binary part (laid out anew) where it had them.
      {"0x1", 0x21, "0x21"},
      {"0x22"s + '\0', 0x22, "0x22"s + '\0'},
      {"0x2"s + '\0' + "junk", 0x22, "0x22"s + '\0' + "junk"},
      {laid("0x1", 3, 0x01), 0x21, laid("0x21", 3, 0x21)},
      {laid("0x20", 5, 0x20), 0x820, laid("0x820", 5, 0x820)},
      // Nothing readable: nothing to write.
      {"garbage", 0x20, std::nullopt},
      {kSambaReadOnly.substr(0, 20), 0x20, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(WithDosAttributes(c.value, c.attributes), c.written)
        << ::testing::PrintToString(c.value);
  }
}

}  // namespace
}  // namespace boxmend::filesys

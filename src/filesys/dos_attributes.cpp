#include "filesys/dos_attributes.h"

#include <cstddef>

namespace boxmend::filesys {
namespace {

constexpr std::size_t kVersionFields = 4;  // the version and the union's switch, 16 bits each
constexpr std::size_t kFieldSize = 4;

// The smallest size of each version's fields (1 to 5): what a value must hold to be read.
// Version 2 ends with a name of its own length, of which nothing is needed.
constexpr std::size_t kInfoSize[] = {0, 40, 52, 44, 24, 16};
constexpr std::uint16_t kNewestVersion = 5;

// Where the parts of a value lie.
struct Layout {
  std::string_view text;            // up to the NUL (all of it without one)
  bool has_nul = false;
  std::uint16_t version = 0;        // of a readable binary part; 0 without one
  std::size_t info_at = 0;          // where the version's fields begin
  std::size_t field_at = 0;         // where the attribute field begins
};

std::size_t aligned_up(std::size_t offset, std::size_t alignment) {
  return (offset + alignment - 1) / alignment * alignment;
}

std::uint16_t little16(std::string_view bytes, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(bytes[at]) |
                                    static_cast<unsigned char>(bytes[at + 1]) << 8);
}

std::uint32_t little32(std::string_view bytes, std::size_t at) {
  std::uint32_t value = 0;
  for (std::size_t i = kFieldSize; i-- > 0;) {
    value = value << 8 | static_cast<unsigned char>(bytes[at + i]);
  }
  return value;
}

void put_little32(std::string& bytes, std::size_t at, std::uint32_t value) {
  for (std::size_t i = 0; i < kFieldSize; ++i) {
    bytes[at + i] = static_cast<char>(value >> (8 * i) & 0xFFu);
  }
}

Layout layout_of(std::string_view value) {
  Layout layout;
  const std::size_t nul = value.find('\0');
  layout.text = value.substr(0, nul);
  if (nul == std::string_view::npos) return layout;
  layout.has_nul = true;
  const std::size_t version_at = aligned_up(nul + 1, 2);
  if (version_at + kVersionFields > value.size()) return layout;
  const std::uint16_t version = little16(value, version_at);
  if (version < 1 || version > kNewestVersion || little16(value, version_at + 2) != version) {
    return layout;
  }
  const std::size_t info_at = aligned_up(version_at + kVersionFields, 4);
  if (info_at + kInfoSize[version] > value.size()) return layout;
  layout.version = version;
  layout.info_at = info_at;
  layout.field_at = info_at + (version == 1 ? 0 : kFieldSize);
  return layout;
}

// "0x" and hexadecimal digits; nullopt for anything else.
std::optional<std::uint32_t> parse_hex_text(std::string_view text) {
  if (text.size() < 3 || text[0] != '0' || (text[1] != 'x' && text[1] != 'X')) {
    return std::nullopt;
  }
  std::uint32_t value = 0;
  for (char c : text.substr(2)) {
    unsigned digit;
    if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      digit = static_cast<unsigned>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      digit = static_cast<unsigned>(c - 'A' + 10);
    } else {
      return std::nullopt;
    }
    value = value << 4 | digit;  // leading digits past 32 bits fall off
  }
  return value;
}

std::string hex_text(std::uint32_t value) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string digits;
  do {
    digits.insert(digits.begin(), kDigits[value & 0xFu]);
    value >>= 4;
  } while (value != 0);
  return "0x" + digits;
}

}  // namespace

std::optional<std::uint32_t> DecodeDosAttrib(std::string_view xattr_value) {
  const Layout layout = layout_of(xattr_value);
  if (!layout.text.empty()) return parse_hex_text(layout.text);
  if (layout.version == 0) return std::nullopt;
  return little32(xattr_value, layout.field_at);
}

std::optional<std::uint8_t> ParseDosAttrib(std::string_view xattr_value) {
  const std::optional<std::uint32_t> attributes = DecodeDosAttrib(xattr_value);
  if (!attributes) return std::nullopt;
  return static_cast<std::uint8_t>(*attributes & 0xFFu);
}

std::optional<std::string> WithDosAttributes(std::string_view xattr_value,
                                             std::uint32_t attributes) {
  if (!DecodeDosAttrib(xattr_value)) return std::nullopt;
  const Layout layout = layout_of(xattr_value);
  if (layout.text.empty()) {
    std::string value(xattr_value);
    put_little32(value, layout.field_at, attributes);
    return value;
  }
  std::string value = hex_text(attributes);
  if (!layout.has_nul) return value;
  if (layout.version == 0) {
    // Whatever follows an unreadable binary part is kept as it was.
    value.append(xattr_value.substr(layout.text.size()));
    return value;
  }
  // The binary part moves with the text's new length, its paddings laid out again.
  value += '\0';
  value.resize(aligned_up(value.size(), 2), '\0');
  const std::size_t version_at = aligned_up(layout.text.size() + 1, 2);
  value.append(xattr_value.substr(version_at, kVersionFields));
  value.resize(aligned_up(value.size(), 4), '\0');
  const std::size_t field_at = value.size() + (layout.field_at - layout.info_at);
  value.append(xattr_value.substr(layout.info_at));
  put_little32(value, field_at, attributes);
  return value;
}

}  // namespace boxmend::filesys

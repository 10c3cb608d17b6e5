#include "filesys/dos_attributes.h"

namespace boxmend::filesys {

std::optional<std::uint8_t> ParseDosAttrib(std::string_view xattr_value) {
  // Samba writes "0x20" and, in newer versions, a NUL and a binary blob after it; only the
  // text up to the NUL matters here.
  std::size_t nul = xattr_value.find('\0');
  std::string_view text = xattr_value.substr(0, nul);
  if (text.size() < 3 || text[0] != '0' || (text[1] != 'x' && text[1] != 'X')) {
    return std::nullopt;
  }
  unsigned value = 0;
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
    // Windows attributes go past eight bits (sparse, compressed ...); DOS keeps the low byte.
    value = ((value << 4) | digit) & 0xFFu;
  }
  return static_cast<std::uint8_t>(value);
}

}  // namespace boxmend::filesys

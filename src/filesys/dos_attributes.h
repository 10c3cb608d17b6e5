// DOS attribute bits and their host sources.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace boxmend::filesys {

enum DosAttribute : std::uint8_t {
  kAttrReadOnly = 0x01,
  kAttrHidden = 0x02,
  kAttrSystem = 0x04,
  kAttrVolume = 0x08,
  kAttrDirectory = 0x10,
  kAttrArchive = 0x20,
};

// The attribute mask of a search that lists everything but volume labels (37h).
inline constexpr std::uint8_t kAttrAllEntries = 0x37;

// Decodes a user.DOSATTRIB value: "0x" and hexadecimal digits, possibly followed by a NUL
// and binary data. nullopt when the value does not have that form.
std::optional<std::uint8_t> ParseDosAttrib(std::string_view xattr_value);

}  // namespace boxmend::filesys

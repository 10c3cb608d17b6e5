// DOS attribute bits and their host sources.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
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

// Decodes a user.DOSATTRIB value into its 32-bit attribute field (Windows' bits above the
// DOS byte included). Two forms exist. The old one is text: "0x" and hexadecimal digits,
// possibly followed by a NUL and binary data. The current one is binary with an empty text
// part: the NUL, padding to an even length, a 16-bit version (1 to 5), the same number again,
// padding to a multiple of 4, then the version's fields, little-endian; the attributes are
// the first 32-bit field of version 1 and the second (after the flags) of versions 2 to 5.
// A text part that is not empty wins. nullopt when the value has neither form (truncated,
// an unknown version, stray text).
std::optional<std::uint32_t> DecodeDosAttrib(std::string_view xattr_value);

// The DOS byte of DecodeDosAttrib.
std::optional<std::uint8_t> ParseDosAttrib(std::string_view xattr_value);

// xattr_value with its attributes replaced by attributes, in the form it has: a binary value
// stays binary with only its attribute field changed; a text value gets the new text (and a
// binary part after it, where it has a readable one, the same attributes). nullopt when
// xattr_value has neither form.
std::optional<std::string> WithDosAttributes(std::string_view xattr_value,
                                             std::uint32_t attributes);

}  // namespace boxmend::filesys

// DOS names: pure matching and spelling rules, no file system access.
#pragma once

#include <string>
#include <string_view>

#include "base/text_helpers.h"

namespace boxmend::filesys {

// ASCII letters upper-cased, every other byte kept: how DOS compares names.
using base::UpperAscii;

// True when text holds '*' or '?'.
bool HasWildcard(std::string_view text);

// DOS wildcard match of one name against one pattern, case-blind. Both are split at their
// last '.' into base and extension (no dot: empty extension); '*' matches the rest of its
// part, '?' matches any one character or nothing at the end of its part; "*.*" matches every
// name. Names are not truncated to 8.3.
bool MatchesWildcard(std::string_view name, std::string_view pattern);

// The host spelling of new_name when it stands for the entry the host spells old_name (a
// mailbox locked or unlocked, a copy beside it, a directory rebuilt): the same name, case-
// blind, is old_name itself; a name with the same base keeps old_name's base, and its
// extension is lower-cased when old_name's extension has letters, all lower-case. Any other
// new_name stays as the program spells it. "alice.fld" + "ALICE.BSY" gives "alice.bsy".
std::string KeptSpelling(std::string_view old_name, std::string_view new_name);

// False for host names that cannot be DOS names: "." and "..", empty names, and names
// holding '\', '/', '*', '?', ':' or a control character.
bool IsDosName(std::string_view host_name);

}  // namespace boxmend::filesys

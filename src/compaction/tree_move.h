// Moves everything a directory holds into another directory of the same drive by renames.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace boxmend::compaction {

// The first name a new search with pattern and mask finds, "." and ".." passed over; empty
// when there is none.
std::string FirstEntry(std::uint8_t mask, std::string_view pattern);

// True when path names a directory of its own, not a symbolic link to one: the only kind of
// directory that MoveTree walks, so that no move reaches through a link into another tree.
// Leaves the file information record describing path.
bool IsTreeDirectory(std::string_view path);

// Moves every entry of source (files of every attribute, symbolic links as links, and whole
// subdirectory trees, rebuilt level by level) into destination, renaming moved *.BSY files to
// unlock_extension, and removes the emptied source. Trailing backslashes are ignored.
//
// Nothing is ever replaced or lost:
// - a source that is missing, not a directory or a symbolic link is left alone, silently;
// - a source that cannot be read moves nothing: "* Unable to read directory " + source;
// - a destination that cannot be created, or is not a directory (a file, a symbolic link),
//   moves nothing: "* Unable to create destination path " + destination;
// - a file that cannot be renamed stays in the source: "* Unable to move " + its path;
// - a name that the destination already holds, or comes to hold while the move is under way
//   (renames never replace), stays in the source: "* Unable to move " + its path + ": " +
//   the destination's path + " already exists.";
// - a busy file whose unlocked name is taken (then or meanwhile) stays busy in the
//   destination: "* Unable to unlock " + its path + ": " + that name + " already exists.";
// - the source is removed only when it is empty, so whatever stays keeps its place and a
//   second call with the same arguments takes up what the first one left.
// A destination created here takes the owner, permissions and DOS attributes of the source;
// when it stands for an entry the host spelled destination_host_name (a directory rebuilt),
// that spelling too (MakePath).
void MoveTree(std::string_view source, std::string_view destination,
              std::string_view unlock_extension, std::string_view destination_host_name = {});

}  // namespace boxmend::compaction

// Host trees described entry by entry, so that a tree can be compared before and after it
// moved: names, kinds, contents, link targets, permission bits, owner and DOS attributes.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <string_view>

namespace boxmend::testing {

// Relative path ('/' separated, "" for the root itself) -> description of the entry.
// Symbolic links are described, never followed.
using TreeDescription = std::map<std::string, std::string>;
TreeDescription DescribeTree(const std::filesystem::path& root);

// The description with the entries renamed: each pair maps an old relative path to a new one.
TreeDescription Renamed(TreeDescription tree, const std::map<std::string, std::string>& old_to_new);

// Sets the user.DOSATTRIB extended attribute of a host path (the link itself for a link).
void SetDosAttrib(const std::filesystem::path& path, std::string_view value);

// Every key and value, one a line, for a readable failure message.
std::string Show(const TreeDescription& tree);

}  // namespace boxmend::testing

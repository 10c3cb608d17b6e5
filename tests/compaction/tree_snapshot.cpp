/*
 * Turns host entries into text so that whole trees can be compared as maps. DescribeTree walks the
 * tree and has describe write one value per entry, always about the entry itself and not a link's
 * target; Renamed and Show then work on the finished map without touching the host.
 */
#include "compaction/tree_snapshot.h"

#include <sys/stat.h>
#include <sys/xattr.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace boxmend::testing {

namespace {

std::string dos_attrib_of(const std::filesystem::path& path) {
  char value[256];
  const ssize_t size = ::lgetxattr(path.c_str(), "user.DOSATTRIB", value, sizeof value);
  if (size < 0) return "-";
  // The length comes from the call, so a value with a NUL inside is kept whole.
  return std::string(value, static_cast<std::size_t>(size));
}

std::string describe(const std::filesystem::path& path) {
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0) return "missing";
  std::ostringstream text;
  if (S_ISLNK(status.st_mode)) {
    text << "link -> " << std::filesystem::read_symlink(path).string();
    return text.str();
  }
  if (S_ISDIR(status.st_mode)) {
    text << "dir";
  } else {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    text << "file [" << bytes.str() << "]";
  }
  // The mask 07777 keeps the set-ID and sticky bits beside the permissions. The stream returns to
  // decimal before the owner is written, or the ids would come out in octal.
  text << " mode " << std::oct << (status.st_mode & 07777) << std::dec << " owner " << status.st_uid
       << ":" << status.st_gid << " attrib [" << dos_attrib_of(path) << "]";
  return text.str();
}

}  // namespace

TreeDescription DescribeTree(const std::filesystem::path& root) {
  TreeDescription tree;
  if (!std::filesystem::exists(std::filesystem::symlink_status(root))) return tree;
  tree[""] = describe(root);
  if (!std::filesystem::is_directory(std::filesystem::symlink_status(root))) return tree;
  // Links to directories are listed but not entered, which is the iterator's default.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(
           root, std::filesystem::directory_options::skip_permission_denied)) {
    tree[entry.path().lexically_relative(root).generic_string()] = describe(entry.path());
  }
  return tree;
}

TreeDescription Renamed(TreeDescription tree,
                        const std::map<std::string, std::string>& old_to_new) {
  for (const auto& [old_path, new_path] : old_to_new) {
    auto node = tree.extract(old_path);
    // A wrong path in a test's rename list stops the test here instead of leaving a misleading
    // expected tree.
    if (node.empty()) throw std::logic_error("no entry " + old_path + " to rename");
    node.key() = new_path;
    tree.insert(std::move(node));
  }
  return tree;
}

void SetDosAttrib(const std::filesystem::path& path, std::string_view value) {
  if (::lsetxattr(path.c_str(), "user.DOSATTRIB", value.data(), value.size(), 0) != 0) {
    throw std::runtime_error("cannot set user.DOSATTRIB on " + path.string());
  }
}

std::string Show(const TreeDescription& tree) {
  std::string text;
  for (const auto& [path, description] : tree) text += path + ": " + description + "\n";
  return text;
}

}  // namespace boxmend::testing

#include "filesys/resolve_beneath.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <deque>
#include <string_view>
#include <vector>

#include "filesys/drives.h"
#include "filesys/host_calls.h"

namespace boxmend::filesys {
namespace {

constexpr std::uint64_t kBeneath = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
// As many links as the host follows in one path.
constexpr int kMostLinks = 40;
// A rename elsewhere during a resolution with ".." makes the kernel give up; it is tried again.
constexpr int kResolveAttempts = 4;

// The components of a relative path, "" and "." left out.
std::deque<std::string> Components(std::string_view path) {
  std::deque<std::string> parts;
  while (!path.empty()) {
    const std::size_t slash = path.find('/');
    const std::string_view part = path.substr(0, slash);
    if (!part.empty() && part != ".") parts.emplace_back(part);
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return parts;
}

// The part of host_path below root ("" for the root itself); host_path lies at or below it.
std::string_view BelowRoot(std::string_view host_path, const std::string& root) {
  if (root == "/") return host_path.substr(1);
  return host_path.size() > root.size() ? host_path.substr(root.size() + 1) : std::string_view();
}

// An absolute link target's place below the drive's root, by either spelling of the root;
// false when it names a place outside the drive.
bool TargetBelowRoot(std::string_view target, const DriveRootDir& root, std::string_view& below) {
  for (const std::string* spelling : {&root.path, &root.spelled}) {
    const std::string& prefix = *spelling;
    if (prefix == "/") {
      below = target.substr(1);
      return true;
    }
    if (target.compare(0, prefix.size(), prefix) == 0 &&
        (target.size() == prefix.size() || target[prefix.size()] == '/')) {
      below = target.substr(prefix.size());
      return true;
    }
  }
  return false;
}

// The directories opened on the way of a walk, each beneath the one before it; the drive's
// root (not owned) below them all.
class Walk {
 public:
  explicit Walk(int root_fd) : root_fd_(root_fd) {}
  ~Walk() { BackToRoot(); }
  Walk(const Walk&) = delete;
  Walk& operator=(const Walk&) = delete;

  int Top() const { return dirs_.empty() ? root_fd_ : dirs_.back(); }
  bool AtRoot() const { return dirs_.empty(); }
  void Down(int fd) { dirs_.push_back(fd); }
  void Up() {
    Host().close(dirs_.back());
    dirs_.pop_back();
  }
  void BackToRoot() {
    while (!dirs_.empty()) Up();
  }

 private:
  int root_fd_;
  std::vector<int> dirs_;
};

// The link that fd (opened with O_PATH | O_NOFOLLOW) is, read from the descriptor itself.
bool ReadLink(int fd, std::string& target) {
  char text[PATH_MAX];
  const ssize_t got = Host().read_link_at(fd, "", text, sizeof text);
  if (got < 0) return false;
  if (static_cast<std::size_t>(got) >= sizeof text) {
    errno = ENAMETOOLONG;
    return false;
  }
  target.assign(text, static_cast<std::size_t>(got));
  return true;
}

// The walk one component at a time: for a path that holds an absolute link (which the
// kernel's own resolution beneath the root refuses), and for a kernel without openat2.
int OpenByHops(const DriveRootDir& root, std::string_view relative, int flags, mode_t mode) {
  const bool follow_last = (flags & O_NOFOLLOW) == 0;
  std::deque<std::string> pending = Components(relative);
  Walk walk(root.fd);
  int links = 0;
  while (!pending.empty()) {
    const std::string name = std::move(pending.front());
    pending.pop_front();
    if (name == "..") {
      if (walk.AtRoot()) {
        errno = EXDEV;
        return -1;
      }
      walk.Up();
      continue;
    }
    const bool last = pending.empty();
    if (last && !follow_last) {
      return Host().open_at(walk.Top(), name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
    }
    const int fd = Host().open_at(walk.Top(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC, 0);
    if (fd < 0) {
      // A file still to be made.
      if (last && errno == ENOENT && (flags & O_CREAT) != 0) {
        return Host().open_at(walk.Top(), name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
      }
      return -1;
    }
    struct stat info;
    if (Host().stat_fd(fd, &info) != 0) {
      const int error = errno;
      Host().close(fd);
      errno = error;
      return -1;
    }
    if (S_ISLNK(info.st_mode)) {
      std::string target;
      const bool read = ++links <= kMostLinks && ReadLink(fd, target);
      const int error = links > kMostLinks ? ELOOP : errno;
      Host().close(fd);
      if (!read) {
        errno = error;
        return -1;
      }
      std::string_view below = target;
      if (!target.empty() && target[0] == '/') {
        if (!TargetBelowRoot(target, root, below)) {
          errno = EXDEV;
          return -1;
        }
        walk.BackToRoot();
      }
      std::deque<std::string> spliced = Components(below);
      pending.insert(pending.begin(), spliced.begin(), spliced.end());
      continue;
    }
    if (last) {
      // Opened for real from its parent, not followed: it was no link a moment ago, and a
      // link swapped in since is refused rather than followed unchecked.
      Host().close(fd);
      return Host().open_at(walk.Top(), name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
    }
    walk.Down(fd);
  }
  // The root itself, or a path that ends going up.
  return Host().open_at(walk.Top(), ".", flags | O_CLOEXEC, mode);
}

}  // namespace

int OpenBeneath(const std::string& host_path, int flags, mode_t mode) {
  const DriveRootDir* root = RootHolding(host_path);
  if (root == nullptr) {
    errno = EXDEV;
    return -1;
  }
  const std::string_view below = BelowRoot(host_path, root->path);
  const std::string relative = below.empty() ? std::string(".") : std::string(below);
  for (int attempt = 0; attempt < kResolveAttempts; ++attempt) {
    const int fd = Host().open_beneath(root->fd, relative.c_str(), flags | O_CLOEXEC, mode, kBeneath);
    if (fd >= 0) return fd;
    if (errno == EAGAIN) continue;
    // EXDEV: an absolute link on the way, or a way out; ENOSYS: no openat2.
    if (errno != EXDEV && errno != ENOSYS) return -1;
    break;
  }
  return OpenByHops(*root, relative, flags, mode);
}

DIR* OpenDirBeneath(const std::string& host_dir) {
  const int fd = OpenBeneath(host_dir, O_RDONLY | O_DIRECTORY);
  if (fd < 0) return nullptr;
  DIR* dir = Host().open_dir_stream(fd);
  if (dir == nullptr) {
    const int error = errno;
    Host().close(fd);
    errno = error;
  }
  return dir;
}

BeneathDir::BeneathDir(const std::string& host_dir)
    : fd_(OpenBeneath(host_dir, O_PATH | O_DIRECTORY)), error_(fd_ < 0 ? errno : 0) {}

BeneathDir::~BeneathDir() {
  if (fd_ >= 0) Host().close(fd_);
}

}  // namespace boxmend::filesys

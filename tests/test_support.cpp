/*
 * Fixtures here change state that belongs to the whole test process (working directory,
 * environment variables, base::Options, the console captures) in their constructors and put it
 * back in their destructors, so they must end in reverse order of their making. After each change
 * of the environment the filesys settings are reloaded, and the directory index is forgotten when
 * files are written behind its back. The program under test runs in three ways: through a shell
 * with its streams collected, on a pseudo-terminal, or in the test process itself under a capture.
 */
#include "test_support.h"

#include <spawn.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <pty.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>

#include "base/console.h"
#include "driver/run_sequence.h"
#include "filesys/dos_paths.h"
#include "filesys/drives.h"
#include "filesys/kept_mail.h"

namespace boxmend::testing {
namespace {

// Code run in the test process never reads the developer's terminal: a question or a poll
// for a key would wait for it, or change its mode.
[[maybe_unused]] const bool kStandardInputAway = [] {
  const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  const bool moved = fd >= 0 && ::dup2(fd, STDIN_FILENO) == STDIN_FILENO;
  // When standard input was closed beforehand, open may return descriptor 0 itself; closing it
  // then would undo the move.
  if (fd > STDIN_FILENO) ::close(fd);
  return moved;
}();

}  // namespace

std::string ReadBytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

pid_t StartWriter(const std::string& host_path, const std::string& text, bool wait_for_lease) {
  // The text and the path travel as $1 and $2 (the second "sh" is $0), so quotes or dollar signs
  // in them are never parsed by the shell.
  const char* argv[] = {"sh", "-c", "printf %s \"$1\" >> \"$2\"", "sh", text.c_str(),
                        host_path.c_str(), nullptr};
  pid_t writer = -1;
  if (::posix_spawn(&writer, "/bin/sh", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) {
    return -1;
  }
  // Polls about once a millisecond, at most 2000 times; the writer is returned even if no breaking
  // lease was seen.
  for (int i = 0; wait_for_lease && i < 2000 && !LeaseBreaking(host_path); ++i) ::usleep(1000);
  return writer;
}

bool LeaseBreaking(const std::string& host_path) {
  struct stat info {};
  if (::stat(host_path.c_str(), &info) != 0) return false;
  std::ifstream locks("/proc/locks");
  // /proc/locks ends its device and inode field as ":inode ", so the colon and the space keep
  // inode 12 from matching 112 or 123.
  const std::string inode = ":" + std::to_string(info.st_ino) + " ";
  for (std::string line; std::getline(locks, line);) {
    if (line.find("LEASE") != std::string::npos && line.find("BREAKING") != std::string::npos &&
        line.find(inode) != std::string::npos) {
      return true;
    }
  }
  return false;
}

// This reaps the child, so it can answer true only once for each writer. The check for a positive
// id matters because waitpid with -1 would wait for any child at all.
bool WriterDone(pid_t writer) {
  int status = -1;
  return writer > 0 && ::waitpid(writer, &status, 0) == writer && WIFEXITED(status) &&
         WEXITSTATUS(status) == 0;
}

TempDrive::TempDrive() {
  std::random_device random;
  std::filesystem::path base = std::filesystem::temp_directory_path();
  for (;;) {
    root_ = base / ("boxmend-test-" + std::to_string(::getpid()) + "-" +
                    std::to_string(random() % 1000000000u));
    // create_directory answers false when the name is already taken, which draws another number;
    // other failures throw.
    if (std::filesystem::create_directory(root_)) break;
  }
  old_cwd_ = std::filesystem::current_path();
  if (const char* tz = std::getenv("TZ")) {
    old_tz_ = tz;
    had_tz_ = true;
  }
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  ::setenv("BOXMEND_DRIVE_C", root_.c_str(), 1);
  std::filesystem::current_path(root_);
  filesys::ReloadDrives();
  filesys::ForgetDirectoryIndex();
}

// The drive variable is unset, not put back to an earlier value, so two drives must not be alive
// at once. Errors go to an error_code because a destructor must not throw.
TempDrive::~TempDrive() {
  std::error_code ignored;
  std::filesystem::current_path(old_cwd_, ignored);
  // Give back write permission so read-only fixtures can be removed.
  for (auto it = std::filesystem::recursive_directory_iterator(root_, ignored);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
    // permissions follows links, so a symlink is skipped lest its target, perhaps outside the
    // root, be changed. A directory gets its rights before increment descends into it.
    if (!it->is_symlink()) {
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::add, ignored);
    }
  }
  std::filesystem::remove_all(root_, ignored);
  ::unsetenv("BOXMEND_DRIVE_C");
  // had_tz_ tells a TZ that was unset from one that was set but empty.
  if (had_tz_) {
    ::setenv("TZ", old_tz_.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
  filesys::ReloadDrives();
  filesys::ForgetDirectoryIndex();
}

TempKeep::TempKeep(std::string_view days) {
  std::random_device random;
  const std::filesystem::path base = std::filesystem::temp_directory_path();
  for (;;) {
    root_ = base / ("boxmend-keep-" + std::to_string(::getpid()) + "-" +
                    std::to_string(random() % 1000000000u));
    if (std::filesystem::create_directory(root_)) break;
  }
  ::setenv("BOXMEND_KEEP", root_.c_str(), 1);
  if (!days.empty()) ::setenv("BOXMEND_KEEP_DAYS", std::string(days).c_str(), 1);
  filesys::ReloadKeepSettings();
}

TempKeep::~TempKeep() {
  std::error_code ignored;
  std::filesystem::remove_all(root_, ignored);
  ::unsetenv("BOXMEND_KEEP");
  ::unsetenv("BOXMEND_KEEP_DAYS");
  filesys::ReloadKeepSettings();
}

// Directory order is unspecified, so the names are sorted; Kept relies on this when it takes the
// last name as the latest run. A directory that cannot be read gives an empty list.
std::vector<std::string> TempKeep::Runs() const {
  std::vector<std::string> runs;
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator(root_, ignored)) {
    runs.push_back(entry.path().filename().string());
  }
  std::sort(runs.begin(), runs.end());
  return runs;
}

std::string TempKeep::Kept(std::string_view kept_path) const {
  const std::vector<std::string> runs = Runs();
  if (runs.empty()) return {};
  std::ifstream in(root_ / runs.back() / std::string(kept_path), std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

std::filesystem::path TempDrive::host(std::string_view relative) const {
  // The path must be relative: with an absolute one, operator/ would drop the root and point at
  // the real file system.
  return root_ / std::filesystem::path(std::string(relative));
}

void TempDrive::write(std::string_view relative, std::string_view bytes) const {
  std::filesystem::path path = host(relative);
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Closed here so that the bytes are in the file before anything looks it up again.
  out.close();
  filesys::ForgetDirectoryIndex();
}

std::string TempDrive::read(std::string_view relative) const {
  return ReadBytes(host(relative));
}

bool TempDrive::exists(std::string_view relative) const {
  std::error_code ignored;
  // symlink_status looks at the link itself, so a dangling link counts as existing.
  return std::filesystem::symlink_status(host(relative), ignored).type() !=
         std::filesystem::file_type::not_found;
}

void TempDrive::mkdir(std::string_view relative) const {
  std::filesystem::create_directories(host(relative));
  filesys::ForgetDirectoryIndex();
}

SmallDisk::SmallDisk(std::size_t size) {
  char path[] = "/tmp/boxmend-disk-XXXXXX";
  // mkdtemp fills in the X characters in place. On failure path_ stays empty, which tells the
  // destructor there is nothing to undo.
  if (::mkdtemp(path) == nullptr) return;
  path_ = path;
  const std::string options = "size=" + std::to_string(size);
  mounted_ = ::mount("tmpfs", path, "tmpfs", 0, options.c_str()) == 0;
}

SmallDisk::~SmallDisk() {
  if (path_.empty()) return;
  // A mount still in use refuses a plain unmount; detaching it lazily frees the directory for
  // rmdir.
  if (mounted_ && ::umount(path_.c_str()) != 0) ::umount2(path_.c_str(), MNT_DETACH);
  ::rmdir(path_.c_str());
}

void WriteFiles(const TempDrive& drive, const Files& files) {
  for (const auto& [path, bytes] : files) drive.write(path, bytes);
}

void WriteStore(const TempDrive& drive, std::string_view control, std::string_view authority) {
  drive.write("MAVO/MAVO.CTL", control);
  drive.write("MAVO/AUTH.TXT", authority);
}

void CountMessageIds(std::string_view mailbox, std::map<std::string, int>& ids) {
  // The key starts with LF, so a header at the very start of the bytes is not counted. In
  // "\nMessage-ID: <a@b>" the match is at 0, the id starts at 14, '>' is at 17, and "a@b" is
  // counted.
  constexpr std::string_view kKey = "\nMessage-ID: <";
  for (std::size_t at = mailbox.find(kKey); at != std::string_view::npos;
       at = mailbox.find(kKey, at + 1)) {
    const std::size_t from = at + kKey.size();
    ++ids[std::string(mailbox.substr(from, mailbox.find('>', from) - from))];
  }
}

bool HasLine(std::string_view output, std::string_view line) {
  // The LF put in front lets the first line match like any other. In "ab\r\nb\r\n" the line "b" is
  // found as the second line, not as the tail of "ab".
  return ("\n" + std::string(output)).find("\n" + std::string(line) + "\r\n") !=
         std::string::npos;
}

// Standard error goes to a temporary file, so only one pipe has to be drained and the command
// cannot block on a second. The directory is put in single quotes and so must not contain one.
RunResult RunShell(const std::filesystem::path& working_directory, std::string_view command) {
  RunResult result;
  char errors[] = "/tmp/boxmend-test-stderr-XXXXXX";
  const int errors_fd = ::mkstemp(errors);
  if (errors_fd < 0) return result;
  ::close(errors_fd);
  // The command's own redirections, inside the braces, win over the outer ones.
  const std::string line = "cd '" + working_directory.string() + "' && { " + std::string(command) +
                           "\n} </dev/null 2>'" + errors + "'";
  FILE* pipe = ::popen(line.c_str(), "r");
  if (pipe != nullptr) {
    std::array<char, 65536> buffer;
    std::size_t got;
    // Read to the end before pclose, which waits for the command: a command facing a full pipe
    // would not finish.
    while ((got = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0) {
      result.output.append(buffer.data(), got);
    }
    const int status = ::pclose(pipe);
    result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  result.errors = ReadBytes(errors);
  ::unlink(errors);
  return result;
}

TerminalRun RunOnTerminal(const std::filesystem::path& directory,
                          const std::vector<std::string>& arguments, const std::string& keys,
                          const std::vector<std::string>& extra_env) {
  TerminalRun run;
  int master = -1;
  pid_t child = ::forkpty(&master, nullptr, nullptr, nullptr);
  if (child < 0) return run;
  if (child == 0) {
    std::vector<char*> argv{const_cast<char*>(BOXMEND_BINARY)};
    for (const std::string& argument : arguments)
      argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    // putenv keeps the pointer, not a copy; the strings outlive it, as the child goes straight on
    // to execv or _exit.
    for (const std::string& setting : extra_env) ::putenv(const_cast<char*>(setting.c_str()));
    if (::chdir(directory.c_str()) == 0) ::execv(BOXMEND_BINARY, argv.data());
    ::_exit(127);
  }
  // The terminal holds these keys until the program reads them.
  if (!keys.empty() && ::write(master, keys.data(), keys.size()) < 0) return run;
  char buffer[4096];
  for (;;) {
    ssize_t got = ::read(master, buffer, sizeof buffer);
    if (got > 0) {
      run.output.append(buffer, static_cast<std::size_t>(got));
    } else if (got < 0 && errno == EINTR) {
      continue;
    } else {
      break;  // EIO once the program has closed the terminal
    }
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  // The settings are asked for through the master, after the child has ended and before the master
  // is closed.
  struct termios mode {};
  run.mode_restored =
      ::tcgetattr(master, &mode) == 0 && (mode.c_lflag & ICANON) != 0 && (mode.c_lflag & ECHO) != 0;
  ::close(master);
  return run;
}

RunResult RunProgram(const std::filesystem::path& working_directory, std::string_view arguments,
                     std::string_view extra_env) {
  // Both strings are parsed by the shell, so a value containing spaces needs its own quotes.
  return RunShell(working_directory, "env " + std::string(extra_env) + " " + BOXMEND_BINARY +
                                         " " + std::string(arguments));
}

RunResult RunInProcess(std::string_view command_tail) {
  RunResult result;
  result.output = ConsoleOutput([&] { result.exit_code = driver::RunBoxMend(command_tail); });
  filesys::ForgetDirectoryIndex();
  return result;
}

// saved_ copies the options before the body changes them; options other than these two keep their
// current values.
CapturedConsole::CapturedConsole(bool verbose, bool debug) : saved_(base::Options) {
  base::Options.Verbose = verbose;
  base::Options.Debug = debug;
  base::SetConsoleCapture(&text_);
  base::SetStandardErrorCapture(&errors_);
}

CapturedConsole::CapturedConsole(const base::RunOptions& options) : saved_(base::Options) {
  base::Options = options;
  base::SetConsoleCapture(&text_);
  base::SetStandardErrorCapture(&errors_);
}

// Capturing is switched off, not handed back to an earlier capture, so a ConsoleOutput or
// RunInProcess call during this object's life ends its console capture too.
CapturedConsole::~CapturedConsole() {
  base::SetConsoleCapture(nullptr);
  base::SetStandardErrorCapture(nullptr);
  base::Options = saved_;
}

std::string CapturedConsole::Take() {
  std::string taken;
  // The swap empties text_ in place, so the address given to SetConsoleCapture stays valid and
  // capturing goes on.
  taken.swap(text_);
  return taken;
}

}  // namespace boxmend::testing

#include "test_support.h"

#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <sys/wait.h>

#include "base/console.h"
#include "driver/run_sequence.h"
#include "filesys/dos_paths.h"
#include "filesys/drives.h"

namespace boxmend::testing {

pid_t StartWriter(const std::string& host_path, const std::string& text, bool wait_for_lease) {
  const char* argv[] = {"sh", "-c", "printf %s \"$1\" >> \"$2\"", "sh", text.c_str(),
                        host_path.c_str(), nullptr};
  pid_t writer = -1;
  if (::posix_spawn(&writer, "/bin/sh", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) {
    return -1;
  }
  for (int i = 0; wait_for_lease && i < 2000 && !LeaseBreaking(host_path); ++i) ::usleep(1000);
  return writer;
}

bool LeaseBreaking(const std::string& host_path) {
  struct stat info {};
  if (::stat(host_path.c_str(), &info) != 0) return false;
  std::ifstream locks("/proc/locks");
  const std::string inode = ":" + std::to_string(info.st_ino) + " ";
  for (std::string line; std::getline(locks, line);) {
    if (line.find("LEASE") != std::string::npos && line.find("BREAKING") != std::string::npos &&
        line.find(inode) != std::string::npos) {
      return true;
    }
  }
  return false;
}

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

TempDrive::~TempDrive() {
  std::error_code ignored;
  std::filesystem::current_path(old_cwd_, ignored);
  // Give back write permission so read-only fixtures can be removed.
  for (auto it = std::filesystem::recursive_directory_iterator(root_, ignored);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
    if (!it->is_symlink()) {
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::add, ignored);
    }
  }
  std::filesystem::remove_all(root_, ignored);
  ::unsetenv("BOXMEND_DRIVE_C");
  if (had_tz_) {
    ::setenv("TZ", old_tz_.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
  filesys::ReloadDrives();
  filesys::ForgetDirectoryIndex();
}

std::filesystem::path TempDrive::host(std::string_view relative) const {
  return root_ / std::filesystem::path(std::string(relative));
}

void TempDrive::write(std::string_view relative, std::string_view bytes) const {
  std::filesystem::path path = host(relative);
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  filesys::ForgetDirectoryIndex();
}

std::string TempDrive::read(std::string_view relative) const {
  std::ifstream in(host(relative), std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

bool TempDrive::exists(std::string_view relative) const {
  std::error_code ignored;
  return std::filesystem::symlink_status(host(relative), ignored).type() !=
         std::filesystem::file_type::not_found;
}

void TempDrive::mkdir(std::string_view relative) const {
  std::filesystem::create_directories(host(relative));
  filesys::ForgetDirectoryIndex();
}

void WriteFiles(const TempDrive& drive, const Files& files) {
  for (const auto& [path, bytes] : files) drive.write(path, bytes);
}

void WriteStore(const TempDrive& drive, std::string_view control, std::string_view authority) {
  drive.write("MAVO/MAVO.CTL", control);
  drive.write("MAVO/AUTH.TXT", authority);
}

bool HasLine(std::string_view output, std::string_view line) {
  return ("\n" + std::string(output)).find("\n" + std::string(line) + "\r\n") !=
         std::string::npos;
}

RunResult RunShell(const std::filesystem::path& working_directory, std::string_view command) {
  const std::string line =
      "cd '" + working_directory.string() + "' && " + std::string(command) + " </dev/null";
  RunResult result;
  FILE* pipe = ::popen(line.c_str(), "r");
  if (pipe == nullptr) return result;
  std::array<char, 65536> buffer;
  std::size_t got;
  while ((got = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0) {
    result.output.append(buffer.data(), got);
  }
  const int status = ::pclose(pipe);
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

RunResult RunProgram(const std::filesystem::path& working_directory, std::string_view arguments,
                     std::string_view extra_env) {
  return RunShell(working_directory, "env " + std::string(extra_env) + " " + BOXMEND_BINARY +
                                         " " + std::string(arguments));
}

RunResult RunInProcess(std::string_view command_tail) {
  RunResult result;
  result.output = ConsoleOutput([&] { result.exit_code = driver::RunBoxMend(command_tail); });
  filesys::ForgetDirectoryIndex();
  return result;
}

CapturedConsole::CapturedConsole(bool verbose, bool debug) : saved_(base::Options) {
  base::Options.Verbose = verbose;
  base::Options.Debug = debug;
  base::SetConsoleCapture(&text_);
}

CapturedConsole::CapturedConsole(const base::RunOptions& options) : saved_(base::Options) {
  base::Options = options;
  base::SetConsoleCapture(&text_);
}

CapturedConsole::~CapturedConsole() {
  base::SetConsoleCapture(nullptr);
  base::Options = saved_;
}

std::string CapturedConsole::Take() {
  std::string taken;
  taken.swap(text_);
  return taken;
}

}  // namespace boxmend::testing

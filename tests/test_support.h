// Shared test support: temporary drives and running the built program.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace boxmend::testing {

// A unique temporary directory mapped as drive C: (BOXMEND_DRIVE_C), made the working
// directory, with TZ fixed to UTC; everything is removed and restored at the end.
class TempDrive {
 public:
  TempDrive();
  ~TempDrive();
  TempDrive(const TempDrive&) = delete;
  TempDrive& operator=(const TempDrive&) = delete;

  const std::filesystem::path& root() const { return root_; }
  // Host path of a path below the root ("MAVO/POP/JOHN.FLD").
  std::filesystem::path host(std::string_view relative) const;
  // Writes bytes to a file below the root, creating its directories.
  void write(std::string_view relative, std::string_view bytes) const;
  // The bytes of a file below the root; empty when missing.
  std::string read(std::string_view relative) const;
  bool exists(std::string_view relative) const;
  // Makes a directory (and parents) below the root.
  void mkdir(std::string_view relative) const;

 private:
  std::filesystem::path root_;
  std::filesystem::path old_cwd_;
  std::string old_tz_;
  bool had_tz_ = false;
};

struct RunResult {
  int exit_code = -1;
  std::string output;  // standard output, bytes as written
};

// Runs the built program with arguments (a shell-quoted string) in the working directory,
// with the environment of the test process plus extra_env ("NAME=value NAME2=value").
RunResult RunProgram(const std::filesystem::path& working_directory, std::string_view arguments,
                     std::string_view extra_env = "");

// Runs the program in-process (RunBoxMend) with the console captured.
RunResult RunInProcess(std::string_view command_tail);

}  // namespace boxmend::testing

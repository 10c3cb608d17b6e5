// Shared test support: temporary drives, small stores, running the built program and
// capturing the console.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/console.h"
#include "base/run_end.h"
#include "base/run_options.h"
#include "driver/run_sequence.h"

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

// A small file system (a tmpfs of size bytes) mounted on a new directory for one test,
// unmounted and removed at the end. mounted() is false where it cannot be made (not root).
class SmallDisk {
 public:
  explicit SmallDisk(std::size_t size);
  ~SmallDisk();
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  bool mounted() const { return mounted_; }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  bool mounted_ = false;
};

// The bytes of a host file; empty when it cannot be read.
std::string ReadBytes(const std::filesystem::path& path);

// A unique temporary keep directory outside every drive, made BOXMEND_KEEP (with
// BOXMEND_KEEP_DAYS when days is not empty) for one test; the keep settings are read anew
// at both ends and everything is removed at the end.
class TempKeep {
 public:
  explicit TempKeep(std::string_view days = "");
  ~TempKeep();
  TempKeep(const TempKeep&) = delete;
  TempKeep& operator=(const TempKeep&) = delete;

  const std::filesystem::path& root() const { return root_; }
  // The kept runs' names, in order.
  std::vector<std::string> Runs() const;
  // The bytes of a kept file of the only (or the last) run, at its kept path
  // ("C/MAVO/POP/JOHN.FLD"); empty when there is none.
  std::string Kept(std::string_view kept_path = "C/MAVO/POP/JOHN.FLD") const;

 private:
  std::filesystem::path root_;
};

// Files below the drive root, as relative path -> bytes.
using Files = std::vector<std::pair<std::string, std::string>>;
void WriteFiles(const TempDrive& drive, const Files& files);

// A store on drive C:: the control file MAVO/MAVO.CTL and the mail authority file
// MAVO/AUTH.TXT with these bytes.
void WriteStore(const TempDrive& drive, std::string_view control, std::string_view authority);

// Adds to ids (Message-ID -> how many times) every "Message-ID: <...>" line of the mailbox's
// bytes that follows a LF.
void CountMessageIds(std::string_view mailbox, std::map<std::string, int>& ids);

// The first line the program prints at every start.
inline const std::string kBanner = "BoxMend: MAVO POP3 Mailbox Repair Tool build 20110122\r\n";

// Whether the output holds this whole line (without its CR LF).
bool HasLine(std::string_view output, std::string_view line);

struct RunResult {
  int exit_code = -1;
  std::string output;  // standard output, bytes as written
  std::string errors;  // standard error, bytes as written
};

// Runs a shell command line in the working directory with standard input from /dev/null;
// the exit code is -1 when the command did not exit normally.
RunResult RunShell(const std::filesystem::path& working_directory, std::string_view command);

// Runs the built program with arguments in directory on a pseudo-terminal (standard input,
// output and error) with keys already typed, as a user who pressed them before the program
// started; extra_env as for RunProgram. output is all the terminal showed.
struct TerminalRun {
  int exit_code = -1;
  std::string output;
  bool mode_restored = false;  // canonical with echo again after the run
};
TerminalRun RunOnTerminal(const std::filesystem::path& directory,
                          const std::vector<std::string>& arguments, const std::string& keys,
                          const std::vector<std::string>& extra_env = {});

// Runs the built program with arguments (a shell-quoted string) in the working directory,
// with the environment of the test process plus extra_env ("NAME=value NAME2=value").
RunResult RunProgram(const std::filesystem::path& working_directory, std::string_view arguments,
                     std::string_view extra_env = "");

// Starts a process of its own that appends text to the file at host_path, opening it by name
// as a mail server delivers (creating it when missing), and, with wait_for_lease, waits until
// that open has reached the run's lease on the file (the lease is breaking) or two seconds
// have passed. A child that is only forked would share the run's descriptors, and
// so hold its lease itself. Answers the process id (-1 when it could not start).
pid_t StartWriter(const std::string& host_path, const std::string& text,
                  bool wait_for_lease = true);

// True when /proc/locks shows a lease on the file at host_path being broken.
bool LeaseBreaking(const std::string& host_path);

// Waits for a process StartWriter started; true when it wrote all it had.
bool WriterDone(pid_t writer);

// Runs the program in-process (RunBoxMend) with the console captured.
RunResult RunInProcess(std::string_view command_tail);

// What the console printed while call ran; the capture ends also when call throws.
template <typename Call>
std::string ConsoleOutput(Call&& call) {
  struct Capture {
    std::string text;
    Capture() { base::SetConsoleCapture(&text); }
    ~Capture() { base::SetConsoleCapture(nullptr); }
  } capture;
  call();
  return std::move(capture.text);
}

// What Ends answers for a step that returned: the run goes on.
inline constexpr int kGoesOn = -1;

// The exit code the step ended the run with, or kGoesOn.
template <typename Step>
int Ends(Step&& step) {
  try {
    step();
  } catch (const base::RunEnd& end) {
    return driver::ExitCodeOf(end.reason);
  }
  return kGoesOn;
}

// The console captured for one test, with the verbose and debug flags chosen or with these
// run options; the run options are restored at the end.
class CapturedConsole {
 public:
  explicit CapturedConsole(bool verbose = true, bool debug = true);
  explicit CapturedConsole(const base::RunOptions& options);
  ~CapturedConsole();
  CapturedConsole(const CapturedConsole&) = delete;
  CapturedConsole& operator=(const CapturedConsole&) = delete;

  // What was printed since the last call; the capture starts afresh.
  std::string Take();
  // The capture itself, for a test that reads or clears it in place.
  std::string& text() { return text_; }
  // What was said on standard error meanwhile.
  std::string& errors() { return errors_; }

 private:
  base::RunOptions saved_;
  std::string text_;
  std::string errors_;
};

}  // namespace boxmend::testing

// Test support for the change journal: BOXMEND_JOURNAL pointed at a file for one test, and
// the records read back as JSON.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "filesys/change_journal.h"

namespace boxmend::testing {

// Every line of a journal file parsed; a line that is no JSON object fails the test that
// reads it (parse throws).
inline std::vector<nlohmann::json> ReadJournal(const std::filesystem::path& file) {
  std::vector<nlohmann::json> records;
  std::ifstream in(file, std::ios::binary);
  for (std::string line; std::getline(in, line);) records.push_back(nlohmann::json::parse(line));
  return records;
}

// The run's journal started on file for the guard's life (in-process code); ended and the
// variable removed at the end.
class JournalGuard {
 public:
  explicit JournalGuard(std::filesystem::path file) : file_(std::move(file)) {
    ::setenv("BOXMEND_JOURNAL", file_.c_str(), 1);
    filesys::StartRunJournal();
  }
  ~JournalGuard() {
    filesys::EndRunJournal();
    ::unsetenv("BOXMEND_JOURNAL");
  }
  JournalGuard(const JournalGuard&) = delete;
  JournalGuard& operator=(const JournalGuard&) = delete;

  // What the journal holds once everything waiting is written.
  std::vector<nlohmann::json> Records() const {
    filesys::FlushRunJournal();
    return ReadJournal(file_);
  }
  const std::filesystem::path& file() const { return file_; }

 private:
  std::filesystem::path file_;
};

}  // namespace boxmend::testing

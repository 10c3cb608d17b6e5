// File information and free disk space.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace boxmend::filesys {

// The file information record: what the most recent FileInfo query found.
struct FileInfoRecord {
  // Six characters R H S V D A, each replaced by F9h (a centred dot) where its bit is clear.
  std::string attributes;
  // Last-write date as mm/dd/yyyy.
  std::string date;
  // Size in bytes in decimal digits (64-bit); "0" for a directory.
  std::string size;
};

// The record of the calling thread (each thread of the program has its own); callers read it
// right after their own query.
extern thread_local FileInfoRecord FileInformation;

// True when at least one entry matches path (wildcards allowed in its last component;
// read-only, hidden, system, directory and archive entries all count), with the record then
// describing the first match in listing order. False with the three fields empty otherwise.
// A drive root such as C:\ (exactly three characters) answers true without touching the record.
bool FileInfo(std::string_view path);

// True when the record's attributes mark a directory.
bool InfoIsDirectory();
// True when the record's attributes mark a read-only file.
bool InfoIsReadOnly();
// The record's size as a number (0 when empty).
std::uint64_t InfoSize();

// Free bytes of a drive (0 current, 1 A:, 2 B:, 3 C:, ...), with its debug line; 0 for a
// drive that does not exist.
std::uint64_t DiskFree(int drive);

// True when the directory's entries can be listed and reached (a name of 12 characters in it
// still fits the host's path limit). A listing of a directory that cannot be read comes back
// empty, which a tree move must not take for an empty directory.
bool CanListDirectory(std::string_view dos_dir);

// True when every directory of the tree of dos_dir (links are not followed) can be listed
// and every entry reached, with host paths longer by extra_bytes (the tree parked under a
// longer name). A walk of the whole tree, one listing per directory.
bool TreeWithinHostLimits(std::string_view dos_dir, std::size_t extra_bytes);

// What tells one file or directory from another on the host: its device and inode.
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  bool operator==(const FileIdentity&) const = default;
};
// The identity of what dos_path names (a link on the way, or at its end, followed); nullopt
// when it names nothing.
std::optional<FileIdentity> IdentityOf(std::string_view dos_path);

// How many files the run may hold open at once: the soft limit raised to the hard one
// (RLIMIT_NOFILE), for threads that each hold mailboxes open while they wait.
std::uint64_t RaiseOpenFileLimit();

// True when the last component of dos_path is a symbolic link, whatever it points to (the
// layer's searches call a link a file, but resolving a path follows it). False when it is
// anything else or nothing.
bool IsSymbolicLink(std::string_view dos_path);

}  // namespace boxmend::filesys

// The merge of a mailbox that is both busy and idle.
//
// How it goes:
//   1. The direction, by date: the later of NAME.BSY and NAME.FLD (on the same day the folder
//      file) is the source, appended to the other, the destination. Nothing is begun when the
//      destination's drive has less room than the source needs.
//   2. Both files are opened, the destination for appending only (O_APPEND: a write never
//      lands on what another writer appended), and both are leased (filesys/file_lease.h):
//      a file that another program holds open is left, with the other, as it is.
//   3. A record that an earlier merge of the two left (filesys/merge_record.h) is taken up
//      first: the bytes that merge appended are found by comparing the destination from where
//      it began with what it was appending, and cut out again, keeping whatever came after
//      them (mail delivered since); when they are all there, that merge is finished instead.
//   4. The record of this merge is set on the source and flushed: where the destination ends
//      (and the DOS end-of-file mark near its end, with the bytes after it, which the append
//      writes over).
//   5. The append: one LF and the source's lines, flushed to the disk. The stop signals wait
//      until the merge has ended or been undone (and make it give up early); the leases are
//      checked as it goes.
//   6. Right before the source goes, both leases must still be sole. The source is erased, its
//      record with it; mail that a program which had found the source's name just before got
//      into it after all is appended to the destination too.
//   7. A busy destination is unlocked.
// A failure, a stop signal or a broken lease before step 6 puts the destination back as the
// record says (the undo) and takes the record away. An undo that cannot be made safely (the
// destination's lease is gone and another program may be writing to it, or there is no room
// for the copy that removes the appended bytes from between others) leaves the record for the
// next run. A run killed anywhere thus leaves neither a torn message for good nor, after the
// next run, a doubled one.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

namespace boxmend::housekeeping {

// Points between the steps, where a test may change the store as the world would.
enum class MergeStage {
  kRecorded,   // the record is on the source; nothing is appended yet
  kAppending,  // part of the append has reached the destination, part not yet (not for a
               // source smaller than kAppendingAfter)
  kAppended,   // the append is complete and on the disk
  kChecked,    // the leases were sole: the source is erased next
};

// Appends the later of NAME.BSY and NAME.FLD (by date; on the same day the folder file) to
// the other after one LF, erases it and unlocks the result when it is the busy file.
// False when either file is missing (nothing changed), true otherwise, also when the erase
// or the unlock fails (each prints its console line). The appended file is on the disk
// before the other one is erased, and the record of step 4 keeps a run stopped in between
// from appending it again. Nothing is begun when the destination's drive has less room than
// the source needs (a console line), or either file is open in another program
// ("  + Mailbox " + path + " is open in another program; left as it is."). A source that
// changed while it was read (size, time or identity; checked where leases are not
// available) is not erased: the append is undone and a console line says so. A failure to
// open, read or write either file throws filesys::DosFailure with both files as they were
// (a failed append is undone first, or, where it cannot be now, left to the next run).
// watch, when set, is called at each stage (tests only).
// Where the bytes that a stopped merge appended end in a destination that has others after
// them (mail delivered since): matched bytes, counted from where the append began, are the
// same as the append would write, and after are the next bytes of the destination (up to
// five). A delivery begins with a message separator ("From "), and so do many lines of the
// append: where the matched bytes end inside a separator line and the bytes after them do not
// begin one, the match ran on into the delivery's own separator, and the append ended where
// that line begins. recent holds the last matched bytes (from_start: all of them), with more
// than one line of them. Otherwise the append ended where the match did.
std::uint64_t AppendedEnd(std::string_view recent, bool from_start, std::uint64_t matched,
                          std::string_view after);

// How many bytes of the append are handed to the destination before kAppending.
inline constexpr std::uint64_t kAppendingAfter = 128 * 1024;

bool MergeDuplicate(std::string_view busy_path, std::string_view folder_path,
                    const std::function<void(MergeStage)>& watch = {});

}  // namespace boxmend::housekeeping

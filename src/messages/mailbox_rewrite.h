// The rewrite of one mailbox through a copy, as the purge and the corruption scan both do it:
// every step from the look-up to the unlock, and every way back when a step fails.
//
// How it goes:
//   1. NAME.FLD is looked up; its size is the room the copy needs. A read-only mailbox (the
//      operator's "leave it alone"), a floppy drive and too little room refuse the rewrite
//      before anything changes.
//   2. Lock: NAME.FLD becomes NAME.BSY, which the mail server leaves alone, held through a
//      mailbox::LockedMailbox (or the lock the step before handed on). Mail that arrives
//      while the mailbox is busy makes a new NAME.FLD.
//   3. Copy: the busy file's stamp (identity, size, times) is taken and its write lease
//      (filesys/file_lease.h): a busy file that another program has open is left as it is,
//      with a line. The caller's step reads NAME.BSY and writes NAME.BAK; a program that
//      opens the busy file meanwhile breaks the lease, which the reads see, and the rewrite
//      is given up.
//   4. Flush: a changed copy is completed and put on the disk, file and directory; so is the
//      kept file that holds what the copy leaves out, when the run keeps it.
//   5. The copy gets the original's owner, mode and attributes (read through the open busy
//      file: a second open would break the lease), and the busy file must still have the
//      stamp of step 3: where there is no lease, a writer that held it open from before and
//      wrote to it meanwhile would lose what it wrote.
//   6. NAME.BAK takes the place of NAME.BSY in one rename that exchanges the two, the lease
//      checked right before and right after it (an open that came in between exchanges
//      them back, and the rewrite is given up); then the original is erased under the copy's
//      old name. There is no moment at which no file holds the mail.
//   7. Bring in: NAME.BSY (now the copy) becomes NAME.FLD. When mail made a new NAME.FLD
//      meanwhile the rename is refused: the two are a dual state, which the next run's state
//      sweep merges, and a line says so. The index NAME.IDX, which no longer tells the
//      messages, is erased.
// A run stopped anywhere leaves what the next run's state sweep puts right without loss: a
// busy file (unlocked), a busy file with an unfinished or unused copy beside it (the copy
// erased), or a dual state (merged). A failure before step 6 abandons the rewrite whole: the
// kept file is cut back to where this rewrite began, the copy is erased and the busy file
// goes back to NAME.FLD as it was. A kept file that cannot be written is such a failure too,
// one that a line names (no internal error).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "filesys/change_journal.h"
#include "filesys/dos_file.h"
#include "mailbox/locked_mailbox.h"
#include "messages/kept_messages.h"
#include "messages/repaired_copy.h"

namespace boxmend::messages {

// The names of the mailbox being rewritten.
struct RewriteNames {
  std::string folder;      // NAME.FLD, as the caller spelled it
  std::string busy;        // NAME.BSY
  std::string copy;        // NAME.BAK
  std::uint64_t size = 0;  // the folder file's size when it was looked up
};

// What the caller's copy step made of the busy file.
enum class CopyEnd {
  kChanged,    // the copy is complete and differs: it is to replace the mailbox
  kUnchanged,  // nothing to change, or the copy is incomplete: the mailbox stays as it was
  kAbandoned,  // the step gave up and said so: the mailbox stays as it was
};

// The lines printed when the busy file cannot go back to being NAME.FLD.
enum class GiveBackLines {
  kRenameError,         // "  + Error: Unable to rename mailbox file."
  kRenameErrorAndHint,  // that line, then "    Please manually rename" the busy file
  kUnlockError,         // "  + Error: unable to unlock mailbox " + the busy file
};

// Where the purge's and the scan's texts and ways differ.
struct RewriteTexts {
  int place = 0;                  // the internal-error place of a failure
  std::string_view floppy;        // printed on a floppy drive (nothing when empty)
  std::string_view no_room;       // followed by the folder path
  std::string_view rewritten;     // what a rewrite does ("purged"), for the read-only reason
  // How an unchanged busy file goes back: unlocked, its lock marker NAME.LCK erased too
  // (mailbox::LockedMailbox::Unlock), or only given back, a marker left (GiveBack).
  bool erase_lock_marker = false;
  GiveBackLines unchanged_refused = GiveBackLines::kRenameError;  // after an unchanged copy
  GiveBackLines failed_refused = GiveBackLines::kRenameError;  // after a failure or give-up
  std::string_view journal_event = "rewritten";  // the journal's record of a rewrite done
};

// The caller's steps. Each gets the mailbox's names. Ahead of the report (base/console.h,
// ReportHeldBack) the commit, from on_complete on, is handed on to be made in the report's
// turn, by another thread, after the caller has returned: on_complete, journal and kept must
// hold what they use (by value or shared), not refer to the caller's own variables.
struct RewriteSteps {
  // Right after the lock, before anything is read: the caller's lines on what it does.
  std::function<void(const RewriteNames&)> announce;
  // Reads the busy file (open for reading, the line reader reset) and writes the copy
  // through copy. Throws filesys::DosFailure or std::bad_alloc.
  std::function<CopyEnd(const RewriteNames&, filesys::DosFile& mailbox, RepairedCopy& copy)>
      copy;
  // The changed copy is complete and on the disk; the busy file is still there. The first
  // step of the commit.
  std::function<void(const RewriteNames&)> on_complete;
  // The copy has taken the busy file's place (it is NAME.BSY, not yet brought in): the
  // caller adds its own fields to the journal's record of the rewrite, written after it.
  std::function<void(filesys::JournalRecord&)> journal;
  // What the copy step takes out, kept when the run keeps mail: on the disk before the copy
  // replaces the mailbox, cut back when the rewrite is given up, and journaled with it.
  // The copy step ends it (KeptMessages::End) and may throw KeepRefused.
  std::shared_ptr<KeptMessages> kept;
};

// Rewrites the mailbox folder_path (NAME.FLD) through its copy. True when the copy replaced
// the mailbox: as NAME.FLD, or as NAME.BSY beside a NAME.FLD that mail made meanwhile (a line
// says so; the next run merges the two); the index is erased either way. False with the
// mailbox kept whole: missing (nothing printed), read-only, on a floppy drive, too little
// room, lock refused (a line each), nothing to change, the copy step gave up, the kept mail
// could not be written (a line), the busy file changed or could not be replaced, the copy's
// traits could not be set (a line), or a failure while copying (an internal error for the
// caller's place; the third ends the run). The mailbox is then NAME.FLD as it was, or stays
// NAME.BSY where it cannot be renamed back (a line; the next run's state sweep unlocks or
// merges it). Ahead of the report, a changed copy complete and on the disk is handed on with
// its locked mailbox (mailbox/pending_commit.h) for the commit in the report's turn, and the
// answer is true: the commit then does and prints what it would have done here, or, when the
// report never comes to it (the third internal error), gives the mailbox back as it was. A
// free-space test that fails ahead of the report is made again in its turn: the mailbox is
// given back (base::AtTurn) and done again then.
bool RewriteMailbox(std::string_view folder_path, const RewriteTexts& texts,
                    const RewriteSteps& steps);
// The same for a mailbox whose lock the step before handed on (NAME.BSY, with the busy file
// open where that step only read it): it is not looked up or locked again, and a refusal
// before the lock gives it back as texts.erase_lock_marker says.
bool RewriteMailbox(mailbox::LockedMailbox locked, const RewriteTexts& texts,
                    const RewriteSteps& steps);

}  // namespace boxmend::messages

// The preview: the whole maintenance run over a view of the store that takes every change,
// while the store itself stays as it is, byte for byte, name for name, with its modes,
// owners, attributes and times, and no lock the mail server could see.
//
// How: the process moves into a mount namespace of its own (nothing mounted there is seen
// outside, and it goes with the process) and lays the kernel's overlay file system over the
// root of each mapped drive, and over each file system mounted inside one. The real
// directory lies below, read as it is; above it an upper directory in the preview's scratch
// directory takes every change. A rename or a change of attributes copies only the file's
// metadata up (metacopy), a renamed directory is remembered rather than copied
// (redirect_dir), and the upper's flushes are not waited for (volatile): the scratch holds
// the copies the run writes and the files it changes in place (a merge, an ending repair),
// no more. The journal file is open before (the run opens it at its start), so its records
// reach the real file; the free space of each drive is measured at its real root.
//
// The scratch directory is boxmend-preview.XXXXXX in $TMPDIR (/var/tmp when unset), outside
// every mapped drive; it is removed at the end. One left by a preview that was killed is
// removed by the next preview (it is held locked while its preview lives).
//
// Whatever else would write outside the mapped drives (a directory of kept mail, say) must
// ask PreviewActive and write nothing in a preview.
//
// Its calls on files and directories go through the layer's host calls (host_calls.h), so
// that fault plans reach them; the namespace and the mounts (unshare, mount, umount2) and the
// read of this namespace's mount table in /proc stay direct calls, which no plan fails.
#pragma once

#include <optional>
#include <string>

namespace boxmend::filesys {

// Enters the preview; must come before anything of the store is opened, and with no other
// thread running. nullopt once entered; else why it cannot be, as the end of a sentence
// ("the kernel has no overlay file system."), with nothing of the store read or changed.
std::optional<std::string> EnterPreview();
// True from a successful EnterPreview to EndPreview.
bool PreviewActive();
// Leaves the preview: the overlays go, the working directory is the real one again, and the
// scratch directory is removed. Nothing when no preview was entered.
void EndPreview();

}  // namespace boxmend::filesys

// This process's watcher: a small process (watcher_main_posix.cc), started at
// the first hold, that notices when this process is gone however it ended and
// then removes those of its sections that nobody else holds. At its start it
// sweeps the dead sections of earlier processes. Defined in watcher_posix.cc.
//
// The watcher is a child of this process in a session of its own, so that
// nothing sent to this process's group or session reaches it. A thread here
// waits for it: a watcher that dies is replaced, and at a normal exit
// it is told to finish and is reaped, so that no zombie is left even where
// nobody reaps orphans.
#ifndef VESNARA_WATCHER_POSIX_H_
#define VESNARA_WATCHER_POSIX_H_

#include <stddef.h>
#include <stdint.h>

// The watcher's descriptors: the read end of a pipe whose other end only this
// process holds, and the table of the names this process holds.
constexpr int kWatcherPipe = 3;
constexpr int kWatcherTable = 4;
// One table slot: a name in the section folder, or an empty string. Slot 0
// holds the number of slots ever used, so that the watcher reads no more.
constexpr size_t kWatchedNameSize = 256;
// The table starts with this many slots and doubles when it is full.
constexpr size_t kFirstWatchedSlots = 1024;
// Slot 0, as 32-bit words: the slots used, then the effective users the
// names were made as (a process may change its user), their count first.
constexpr size_t kOwnerCountWord = 1;
constexpr size_t kFirstOwnerWord = 2;
constexpr uint32_t kMostOwners = kWatchedNameSize / 4 - kFirstOwnerWord;

// Makes sure a watcher runs before a section is made: makes the table and
// starts the keepers the first time, and a keeper that could not be started
// again; when no watcher runs, starts one here. Sets `started` when this
// call started one. Gives false with errno set when none runs: the table
// could not be made (EFBIG under a file-size limit), a start failed (the
// spawn's own error: EMFILE, EAGAIN, ENOENT, EACCES), or the watchers keep
// dying young and the next start is not due yet (EAGAIN). Never sweeps.
bool StartWatcher(bool& started);

// Puts the section `name` (a file name in the section folder) in the table.
// Returns its slot, or -1: with errno 0 when there is no table (a watcher
// started later lists what is held then), and with the error when the table
// is full and cannot grow.
int WatchSection(const char* name);

// Takes a slot from WatchSection out of the table; -1 is ignored.
void UnwatchSection(int slot);

// Called around fork(), under no lock of the caller's. A child forked
// without exec is not its parent's watcher's parent: it forgets that watcher,
// and the slots of its parent mean nothing to it; its own first hold starts
// a watcher of its own.
void WatcherBeforeFork();
void WatcherAfterForkInParent();
void WatcherAfterForkInChild();

#endif  // VESNARA_WATCHER_POSIX_H_

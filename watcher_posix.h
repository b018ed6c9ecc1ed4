// This process's watcher: a small process (watcher_main_posix.cc), started at
// the first hold, that notices when this process is gone however it ended and
// then removes those of its sections that nobody else holds. At its start it
// sweeps the dead sections of earlier processes. Defined in watcher_posix.cc.
#ifndef VESNARA_WATCHER_POSIX_H_
#define VESNARA_WATCHER_POSIX_H_

#include <stddef.h>

// The watcher's descriptors: the read end of a pipe whose other end only this
// process holds, and the table of the names this process holds.
constexpr int kWatcherPipe = 3;
constexpr int kWatcherTable = 4;
// One table slot: a name in the section folder, or an empty string.
constexpr size_t kWatchedNameSize = 256;
constexpr size_t kWatchedSections = 16384;
constexpr size_t kWatcherTableSize = kWatchedNameSize * kWatchedSections;

// Starts the watcher once per process. Never fails: when no watcher can be
// started, sweeps the dead sections here instead.
void StartWatcher();

// Puts the section `name` (a file name in the section folder) in the table.
// Returns its slot, or -1 when there is no watcher or no room.
int WatchSection(const char* name);

// Takes a slot from WatchSection out of the table; -1 is ignored.
void UnwatchSection(int slot);

#endif  // VESNARA_WATCHER_POSIX_H_

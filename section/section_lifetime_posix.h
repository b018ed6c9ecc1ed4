// The rules every holder of a section follows on POSIX systems, shared by the
// add-on and its watcher process (watcher_main_posix.cc).
//
// Every holder keeps its own open file description with a read lock on the
// holder byte, far past any data; the last holder is the one that can take
// the write lock, and it removes the name. Releasers take turns on the byte
// after it. Other programs must leave these two bytes unlocked.
//
// Sections made here carry the sticky bit, which the kernel ignores on regular
// files. A marked section that nobody holds lost its holders to a kill or a
// crash, and is removed by the first of our processes to find it, but only
// when it belongs to this user: other users' files, and files without the
// mark, are never removed.
#ifndef VESNARA_SECTION_LIFETIME_POSIX_H_
#define VESNARA_SECTION_LIFETIME_POSIX_H_

#include <sys/stat.h>
#include <stdint.h>
#include <sys/types.h>

static_assert(sizeof(off_t) == 8, "the lock bytes need 64-bit file offsets (_FILE_OFFSET_BITS=64)");

// Each holder read-locks this byte; only the last one can write-lock it.
constexpr off_t kHolderByte = off_t(1) << 62;
// Releasers take turns on this byte, so two last holders never miss each other.
constexpr off_t kReleaserByte = kHolderByte + 1;
constexpr mode_t kMark = S_ISVTX;
// New sections are made under a name with this prefix, the process's id and a
// number, and then renamed.
constexpr char kTemporaryPrefix[] = ".vesnara-";

// Sets or tests a lock on one byte with fcntl `command`, retrying on EINTR.
// F_OFD_GETLK gives 1 when a conflicting lock exists and 0 when none does.
int Lock(int fd, int command, short type, off_t byte);

// Our processes hold the write locks only for a moment; a lock held longer
// than this belongs to a process stopped in the middle of a release, or to
// a file that another program locked.
constexpr long kLockPatienceMs = 1000;

// Takes a lock on one byte, waiting for it at most kLockPatienceMs. Fails
// with EBUSY when it is still taken then, and with the lock's own errno on
// any other failure.
int LockWithin(int fd, short type, off_t byte);

// The monotonic clock in milliseconds, and a sleep that signals do not cut short.
int64_t NowMs();
void SleepMs(long ms);

// True when some holder has the section open.
bool IsHeld(int fd);

// True for a regular file that carries our mark, whoever owns it.
bool IsMarked(const struct stat& st);

// True for a marked section this user owns, the only kind we ever remove.
bool IsOurs(const struct stat& st);

// True when `path` still names the inode behind `st`.
bool StillNamed(const char* path, const struct stat& st);

// What RemoveIfLast found.
enum class Reclaimed { kGone, kRemoved, kHeld, kKept };

// How RemoveIfLast goes about it.
enum class Removal {
  // Not a holder: give up at once when anyone holds the section.
  kNoWait,
  // A holder that is probably the last one (it made the section): try at
  // once, and take turns with other releasers only when that fails.
  kLastFirst,
  // A holder that probably is not the last: take turns at once.
  kTurnFirst,
};

// Removes the name when nobody but the caller holds the section behind `fd`
// and `path` still names it (`st` gives its inode). Gives kRemoved, kHeld
// when another holder remains, kGone when the name no longer names it, and
// kKept with errno set on a failure, a turn not had within kLockPatienceMs
// among them. Closing `fd` afterwards drops the caller's locks at once.
Reclaimed RemoveIfLast(int fd, const char* path, const struct stat& st, Removal how);

// Removes the section at `path` when it is ours and nobody holds it. With a
// non-zero `inode`, only that inode counts; another file under the name is
// reported as gone. With `owners`, a marked file of any of those users counts
// as ours (a watcher removing what its process made before and after a
// change of user). Never blocks.
Reclaimed ReclaimIfDead(const char* path, dev_t device, ino_t inode, const uid_t* owners = nullptr,
                        size_t ownerCount = 0);

// Removes every dead section of ours from the section folder, or only those
// whose names start with `prefix`. Gives how many of ours were left because
// someone held them.
size_t SweepDeadSections(const char* prefix = nullptr);

#endif  // VESNARA_SECTION_LIFETIME_POSIX_H_

#include "section/section_lifetime_posix.h"

#include "section/section_path_posix.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sched.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

int Lock(int fd, int command, short type, off_t byte) {
  struct flock lock = {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = byte;
  lock.l_len = 1;
  int result;
  do {
    result = fcntl(fd, command, &lock);
  } while (result != 0 && errno == EINTR);
  if (result == 0 && command == F_OFD_GETLK) return lock.l_type != F_UNLCK;
  return result;
}

namespace {

bool Busy(int error) {
  return error == EAGAIN || error == EACCES;
}

// 64 bits wide on every system: a 32-bit long of microseconds wraps after 36 minutes.
int64_t NowUs() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

}  // namespace

int64_t NowMs() {
  return NowUs() / 1000;
}

void SleepMs(long ms) {
  struct timespec wait = {ms / 1000, (ms % 1000) * 1000000};
  while (nanosleep(&wait, &wait) != 0 && errno == EINTR) {
  }
}

int LockWithin(int fd, short type, off_t byte) {
  // No blocking wait: fcntl's has no time limit. The usual holder lets go
  // within microseconds, so yield a few times before sleeping at all.
  int64_t deadline = 0;
  long pauseUs = 0;
  for (int attempt = 0;; attempt++) {
    if (Lock(fd, F_OFD_SETLK, type, byte) == 0) return 0;
    if (!Busy(errno)) return -1;
    if (attempt < 4) {
      sched_yield();
      continue;
    }
    int64_t now = NowUs();
    if (deadline == 0) deadline = now + kLockPatienceMs * 1000;
    if (now >= deadline) {
      errno = EBUSY;
      return -1;
    }
    pauseUs = pauseUs == 0 ? 50 : (pauseUs < 10000 ? pauseUs * 2 : 10000);
    struct timespec pause = {0, pauseUs * 1000};
    nanosleep(&pause, nullptr);
  }
}

bool IsHeld(int fd) {
  return Lock(fd, F_OFD_GETLK, F_WRLCK, kHolderByte) == 1;
}

bool IsMarked(const struct stat& st) {
  return S_ISREG(st.st_mode) && (st.st_mode & kMark) != 0;
}

bool IsOurs(const struct stat& st) {
  // Root may unlink anything in the sticky folder; the owner decides all the same.
  return IsMarked(st) && st.st_uid == geteuid();
}

bool StillNamed(const char* path, const struct stat& st) {
  struct stat named;
  return lstat(path, &named) == 0 && named.st_dev == st.st_dev &&
         named.st_ino == st.st_ino;
}

Reclaimed RemoveIfLast(int fd, const char* path, const struct stat& st, Removal how) {
  // The holder byte's write lock (upgraded from the caller's read lock, if any) is
  // the proof that nobody else holds the section. Two last holders letting go
  // at once would each see the other and leave the name, so a holder that
  // fails takes its turn on the releaser byte and tries again: whichever goes
  // second finds the other gone.
  bool taken = how != Removal::kTurnFirst && Lock(fd, F_OFD_SETLK, F_WRLCK, kHolderByte) == 0;
  if (!taken) {
    if (how == Removal::kNoWait) return Busy(errno) ? Reclaimed::kHeld : Reclaimed::kKept;
    if (how == Removal::kLastFirst && !Busy(errno)) return Reclaimed::kKept;
    if (LockWithin(fd, F_WRLCK, kReleaserByte) != 0) return Reclaimed::kKept;
    if (Lock(fd, F_OFD_SETLK, F_WRLCK, kHolderByte) != 0)
      return Busy(errno) ? Reclaimed::kHeld : Reclaimed::kKept;
  }
  // Only another program can have removed or replaced the name meanwhile.
  if (!StillNamed(path, st)) return Reclaimed::kGone;
  if (unlink(path) == 0) return Reclaimed::kRemoved;
  return errno == ENOENT ? Reclaimed::kGone : Reclaimed::kKept;
}

namespace {

bool OwnedByAny(const struct stat& st, const uid_t* owners, size_t ownerCount) {
  for (size_t each = 0; each < ownerCount; each++) {
    if (st.st_uid == owners[each]) return IsMarked(st);
  }
  return false;
}

}  // namespace

Reclaimed ReclaimIfDead(const char* path, dev_t device, ino_t inode, const uid_t* owners, size_t ownerCount) {
  // Non-blocking, so that a FIFO put under the name cannot stall us.
  int fd = open(path, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT ? Reclaimed::kGone : Reclaimed::kKept;
  struct stat st;
  Reclaimed result;
  if (fstat(fd, &st) != 0) {
    result = Reclaimed::kKept;
  } else if (st.st_nlink == 0 || (inode != 0 && (st.st_dev != device || st.st_ino != inode))) {
    result = Reclaimed::kGone;
  } else if (!IsOurs(st) && !OwnedByAny(st, owners, ownerCount)) {
    result = Reclaimed::kKept;
  } else {
    // With the holder lock taken, a joiner that opened it meanwhile finds it
    // unlinked once it gets its own lock, and starts again.
    result = RemoveIfLast(fd, path, st, Removal::kNoWait);
  }
  close(fd);
  return result;
}

size_t SweepDeadSections(const char* prefix) {
  int error = errno;
  size_t held = 0;
  DIR* folder = opendir(kSectionDir);
  if (folder == nullptr) {
    errno = error;
    return held;
  }
  while (struct dirent* entry = readdir(folder)) {
    if (entry->d_type != DT_REG && entry->d_type != DT_UNKNOWN) continue;
    if (prefix != nullptr && strncmp(entry->d_name, prefix, strlen(prefix)) != 0) continue;
    struct stat st;
    if (fstatat(dirfd(folder), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !IsOurs(st))
      continue;
    char path[kSectionPathSize];
    if (snprintf(path, sizeof(path), "%s%s", kSectionDir, entry->d_name) >= static_cast<int>(sizeof(path)))
      continue;
    if (ReclaimIfDead(path, st.st_dev, st.st_ino) == Reclaimed::kHeld) held++;
  }
  closedir(folder);
  errno = error;
  return held;
}

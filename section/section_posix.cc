// POSIX shared memory with the lifetime of a Windows section: the name lasts
// while some process holds the section and goes with its last holder. The
// lock protocol and the marks are in section_lifetime_posix.h; a watcher
// process (watcher_posix.h) removes what a process that died held.
//
// A process holds each section once: its views share one descriptor and lock,
// so the kernel's lock list grows with processes, not with views, and views
// of the same length share one mapping. Opening a name this process holds
// already costs one lstat and no address space. Sections of other programs
// are opened without any lock and never removed; creating never joins a
// section of another user.
//
// A child forked without exec shares its parent's open file descriptions, and
// so its locks: it never releases, unlocks or unwatches what it inherited.
// What it opens itself it holds with descriptors of its own.
#include "section/section.h"
#include "section/section_lifetime_posix.h"
#include "section/section_path_posix.h"
#include "system_error_text.h"
#include "watcher/watcher_posix.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <unordered_map>

namespace {

const size_t kPathSize = kSectionPathSize;

// One mapping of a section, shared by this process's views of that length.
struct Mapping {
  void* address;
  size_t length;
  size_t users;
  Mapping* next;
};

// This process's hold on one section, shared by all its views of it. Live
// holders stay on a list so that a process that exits without finalising its
// buffers still gives its names back.
struct Holder {
  int fd;
  // The process that took the hold.
  pid_t owner;
  bool released;
  // Marked sections are held with a lock; other programs' are not.
  bool marked;
  // Ours to remove: marked, and this user's.
  bool ours;
  // Another user's: opened, never created.
  bool foreign;
  // Made by this process, and so probably its last holder at release.
  bool made;
  // The watcher's slot for it, or -1.
  int watchSlot;
  size_t users;
  // The section's size when this process last opened it.
  off_t size;
  Mapping* mappings;
  // Zero until first needed, for a section that this process created.
  dev_t device;
  ino_t inode;
  Holder* previous;
  Holder* next;
  char path[kPathSize];
};

std::mutex holdersLock;
Holder* holders = nullptr;
// The newest holder of each name, for opening it again without a new hold.
// The index owns its keys: two holders of one name can overlap, and the
// older one may go first.
std::unordered_map<std::string, Holder*>* holdersByPath = nullptr;
bool exitHookInstalled = false;

}  // namespace

bool SectionPath(const char* name, char (&path)[kPathSize]) {
  while (*name == '/') name++;
  size_t length = strlen(name);
  if (length == 0 || strchr(name, '/') != nullptr || strcmp(name, ".") == 0 ||
      strcmp(name, "..") == 0) {
    errno = EINVAL;
    return false;
  }
  if (length > NAME_MAX) {
    errno = ENAMETOOLONG;
    return false;
  }
  memcpy(path, kSectionDir, sizeof(kSectionDir) - 1);
  memcpy(path + sizeof(kSectionDir) - 1, name, length + 1);
  return true;
}

namespace {

// Closes `fd` without losing the errno of the failure that led here.
int CloseAndFail(int fd) {
  int error = errno;
  close(fd);
  errno = error;
  return -1;
}

pid_t OwnProcess();

// Puts in the table what this process made or joined while it had none.
void WatchUnwatched() {
  std::lock_guard<std::mutex> hold(holdersLock);
  pid_t self = OwnProcess();
  for (Holder* each = holders; each != nullptr; each = each->next) {
    if (each->owner == self && each->ours && !each->released && each->watchSlot < 0)
      each->watchSlot = WatchSection(each->path + sizeof(kSectionDir) - 1);
  }
}

// Puts `path` in the watcher's table, starting a watcher when none runs,
// unless `slot` has it already. Fails, with errno set, when no watcher runs
// or the table has no room: a section it cannot list would outlive a kill.
bool Watch(const char* path, int& slot) {
  if (slot >= 0) return true;
  bool started = false;
  // Nothing may be made that no watcher would remove after a kill.
  if (!StartWatcher(started)) return false;
  if (started) WatchUnwatched();
  int error = errno;
  slot = WatchSection(path + sizeof(kSectionDir) - 1);
  if (slot >= 0 || errno == 0) {
    errno = error;
    return true;
  }
  return false;
}

// Opens and holds the section that `path` names, and stores its status in
// `st`. Fails with ENOENT when there is none, including one of ours whose
// holders have all died; when creating, with EACCES for another user's, and
// with EBUSY when its holder lock stays taken. A section of ours (`ours`) is
// watched (in `slot`) before it is held.
int JoinExisting(const char* path, struct stat& st, bool create, int& slot, bool& ours,
                 bool& foreign) {
  for (;;) {
    int fd = open(path, O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return -1;
    if (fstat(fd, &st) != 0) return CloseAndFail(fd);
    bool marked = IsMarked(st);
    bool mine = st.st_uid == geteuid();
    // Whoever put the name there first would read what the creator writes.
    if (create && !mine) {
      close(fd);
      errno = EACCES;
      return -1;
    }
    if (marked) {
      // One of ours that nobody holds lost its holders: remove it and look
      // again. Another user's section outlives its holders when it cannot be
      // removed; joining it beats refusing the name.
      if (mine && !IsHeld(fd)) {
        Reclaimed found = RemoveIfLast(fd, path, st, Removal::kNoWait);
        if (found == Reclaimed::kKept) return CloseAndFail(fd);
        if (found != Reclaimed::kHeld) {
          close(fd);
          continue;
        }
      }
      // Watched first, so that a kill right after the lock leaves nothing.
      if (mine && !Watch(path, slot)) return CloseAndFail(fd);
      if (LockWithin(fd, F_RDLCK, kHolderByte) != 0) return CloseAndFail(fd);
      if (fstat(fd, &st) != 0) return CloseAndFail(fd);
    }
    // A releaser may have removed the name between our open and our lock
    // (or another program since our open), and a new section may have it
    // now, while a second link keeps the file we opened. Once we hold it, no
    // releaser can.
    if (StillNamed(path, st)) {
      ours = marked && mine;
      foreign = !mine;
      return fd;
    }
    close(fd);
  }
}

std::atomic<unsigned> temporaryNames{0};
std::atomic<pid_t> ownProcess{0};

void BeforeFork() {
  holdersLock.lock();
  WatcherBeforeFork();
}

void AfterForkInParent() {
  WatcherAfterForkInParent();
  holdersLock.unlock();
}

void AfterForkInChild() {
  ownProcess.store(0, std::memory_order_relaxed);
  WatcherAfterForkInChild();
  holdersLock.unlock();
}

// Registered at load, before any hold can be taken; the handlers go with the
// library when it is unloaded.
const bool forkHandled = pthread_atfork(BeforeFork, AfterForkInParent, AfterForkInChild) == 0;

// This process's id: glibc asks the kernel each time, so it is kept, and
// forgotten in a child forked without exec.
pid_t OwnProcess() {
  pid_t pid = ownProcess.load(std::memory_order_relaxed);
  if (pid == 0 || !forkHandled) {
    pid = getpid();
    ownProcess.store(pid, std::memory_order_relaxed);
  }
  return pid;
}

// Reserves the first `size` bytes of the new file at `fd`; gives 0 or an
// errno. Older kernels stop a tmpfs reservation at any signal, with EINTR,
// and give back every page that call had reserved: asked again for the
// whole, it would start over each time and never finish in a process whose
// signals come more often than the reservation takes. So after an
// interruption the rest is asked for in pieces, halved at each interruption
// and doubled after each piece that goes through; what a piece reserved
// stays, and a single page fits between any two signals.
int Reserve(int fd, off_t size) {
  const off_t kSmallestPiece = 4096;
  off_t reserved = 0;
  off_t piece = size;
  while (reserved < size) {
    off_t length = piece < size - reserved ? piece : size - reserved;
    int error = posix_fallocate(fd, reserved, length);
    if (error == 0) {
      reserved += length;
      if (piece < size) piece *= 2;
    } else if (error != EINTR) {
      return error;
    } else if (piece > kSmallestPiece) {
      piece /= 2;
    }
  }
  return 0;
}

// Publishes a new section of `size` bytes, already reserved and held, under
// `path`. Fails with EEXIST when another process got there first.
//
// The section is made under a temporary name and then renamed, so that its
// holders' descriptors and views carry the real name (lsof and fuser find
// them) and nobody can open it before it is sized and locked. A temporary
// name left by a process that died on the way is swept like any dead section.
int CreateNew(const char* path, uint32_t size) {
  for (;;) {
    char temporary[kPathSize];
    snprintf(temporary, sizeof(temporary), "%s%s%ld-%u", kSectionDir, kTemporaryPrefix,
             static_cast<long>(OwnProcess()), temporaryNames.fetch_add(1, std::memory_order_relaxed));
    int fd = open(temporary, O_CREAT | O_EXCL | O_RDWR | O_NOFOLLOW | O_CLOEXEC, kMark | 0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return -1;
    }
    // Until it is locked, a sweep may take it for dead: then start again.
    if (Lock(fd, F_OFD_SETLK, F_RDLCK, kHolderByte) != 0) {
      int error = errno;
      // Nobody can remove an unlocked file of ours as surely as we can.
      if (error != EAGAIN && error != EACCES) unlink(temporary);
      close(fd);
      if (error == EAGAIN || error == EACCES) continue;
      errno = error;
      return -1;
    }
    // Reserving the pages now turns a full /dev/shm into an error here rather
    // than a SIGBUS at first touch.
    int error = Reserve(fd, size);
    if (error == 0 && renameat2(AT_FDCWD, temporary, AT_FDCWD, path, RENAME_NOREPLACE) == 0)
      return fd;
    if (error == 0) error = errno;
    unlink(temporary);
    close(fd);
    if (error != ENOENT) {
      errno = error;
      return -1;
    }
  }
}

Removal LikelyLast(const Holder* holder) {
  return holder->made ? Removal::kLastFirst : Removal::kTurnFirst;
}

// Runs at exit, in the thread that called exit(); other threads may still be
// finalising, so every holder is handled under the lock and marked released.
// What a forked child inherited is its parent's to release.
void ReleaseAtExit() {
  std::lock_guard<std::mutex> hold(holdersLock);
  pid_t self = OwnProcess();
  for (Holder* each = holders; each != nullptr; each = each->next) {
    if (each->owner != self) continue;
    struct stat st;
    bool kept = each->ours;
    if (each->marked && fstat(each->fd, &st) == 0) {
      kept = each->ours && RemoveIfLast(each->fd, each->path, st, LikelyLast(each)) == Reclaimed::kKept;
      // Drop this holder's locks so that the next holder of ours can be last.
      Lock(each->fd, F_OFD_SETLK, F_UNLCK, kHolderByte);
      Lock(each->fd, F_OFD_SETLK, F_UNLCK, kReleaserByte);
    }
    // Released here, it needs no watching: where another holder was still
    // counted, that holder or its own watcher removes it. A removal that gave
    // up (its turn taken for too long, by another program) stays listed, as
    // in Drop: the watcher, which needs no turn, removes the name at the end
    // of this process once nobody holds it.
    if (!kept) UnwatchSection(each->watchSlot);
    each->watchSlot = -1;
    each->released = true;
  }
}

// Takes over `watchSlot`, which is -1 for a section that is not ours.
Holder* Track(int fd, const char* path, bool marked, bool ours, bool foreign, bool made,
               off_t size, dev_t device, ino_t inode, int watchSlot) {
  Holder* holder = new Holder{fd,        OwnProcess(), false, marked,  ours,   foreign,
                              made,      watchSlot,    1,     size,    nullptr, device,
                              inode,     nullptr,      nullptr, {}};
  memcpy(holder->path, path, strlen(path) + 1);
  std::lock_guard<std::mutex> hold(holdersLock);
  if (!exitHookInstalled) exitHookInstalled = atexit(ReleaseAtExit) == 0;
  if (holdersByPath == nullptr) holdersByPath = new std::unordered_map<std::string, Holder*>();
  holder->next = holders;
  if (holders != nullptr) holders->previous = holder;
  holders = holder;
  (*holdersByPath)[holder->path] = holder;
  return holder;
}

// Takes the holder off the list; called under holdersLock with no users left.
void Untrack(Holder* holder) {
  if (holder->previous != nullptr) holder->previous->next = holder->next;
  else holders = holder->next;
  if (holder->next != nullptr) holder->next->previous = holder->previous;
  auto entry = holdersByPath->find(holder->path);
  if (entry != holdersByPath->end() && entry->second == holder) holdersByPath->erase(entry);
  // Node unloads the library once no environment uses it; the index must not
  // outlive the last holder, or every load leaves one behind.
  if (holders == nullptr) {
    delete holdersByPath;
    holdersByPath = nullptr;
  }
}

// Gives back the hold of a holder that has no users left. An inherited one
// only closes this process's copy of the parent's descriptor.
bool Drop(Holder* holder, bool released) {
  bool own = holder->owner == OwnProcess();
  bool kept = false;
  if (own && !released && holder->ours) {
    struct stat st;
    st.st_dev = holder->device;
    st.st_ino = holder->inode;
    // Removal is best effort: a name left behind is removed by its next
    // opener, or by the watcher when it stays listed.
    kept = (holder->inode == 0 && fstat(holder->fd, &st) != 0) ||
           RemoveIfLast(holder->fd, holder->path, st, LikelyLast(holder)) == Reclaimed::kKept;
  }
  int result = close(holder->fd);
  int error = errno;
  if (own && !kept) UnwatchSection(holder->watchSlot);
  delete holder;
  errno = error;
  return result == 0;
}

// One user fewer; the last one gives the hold back.
bool Unuse(Holder* holder) {
  bool last;
  bool released;
  {
    std::lock_guard<std::mutex> hold(holdersLock);
    last = --holder->users == 0;
    released = holder->released;
    if (last) Untrack(holder);
  }
  return last ? Drop(holder, released) : true;
}

// One more user of this process's holder of `path`, when `path` still names
// the section it holds; null otherwise.
Holder* Reuse(const char* path) {
  Holder* holder;
  dev_t device;
  ino_t inode;
  {
    std::lock_guard<std::mutex> hold(holdersLock);
    if (holdersByPath == nullptr) return nullptr;
    auto entry = holdersByPath->find(path);
    // A forked child holds with descriptors of its own.
    if (entry == holdersByPath->end() || entry->second->released ||
        entry->second->owner != OwnProcess())
      return nullptr;
    holder = entry->second;
    holder->users++;
    device = holder->device;
    inode = holder->inode;
  }
  int error = errno;
  struct stat st;
  if (inode == 0 && fstat(holder->fd, &st) == 0) {
    device = st.st_dev;
    inode = st.st_ino;
    std::lock_guard<std::mutex> hold(holdersLock);
    holder->device = device;
    holder->inode = inode;
  }
  // While this process holds the section, no releaser of ours can remove the
  // name; only another program can have removed or replaced it.
  struct stat named;
  if (inode != 0 && lstat(path, &named) == 0 && named.st_dev == device &&
      named.st_ino == inode) {
    std::lock_guard<std::mutex> hold(holdersLock);
    holder->size = named.st_size;
    errno = error;
    return holder;
  }
  Unuse(holder);
  errno = error;
  return nullptr;
}

std::atomic<bool> standardOutputFailed{false};

bool WriteAll(int fd, const char* data, size_t length) {
  while (length > 0) {
    ssize_t written = write(fd, data, length);
    if (written >= 0) {
      data += written;
      length -= static_cast<size_t>(written);
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      // The host may have made its standard output non-blocking.
      struct pollfd ready = {fd, POLLOUT, 0};
      poll(&ready, 1, -1);
    } else if (errno != EINTR) {
      return false;
    }
  }
  return true;
}

}  // namespace

SectionHandle OpenSection(const char* name, uint32_t size, bool create) {
  char path[kPathSize];
  if (!SectionPath(name, path)) return nullptr;
  if (create && size == 0) {
    errno = EINVAL;
    return nullptr;
  }
  Holder* holder = Reuse(path);
  // Opened here before, it is still not one to create.
  if (holder != nullptr && create && holder->foreign) {
    Unuse(holder);
    errno = EACCES;
    return nullptr;
  }
  int slot = -1;
  while (holder == nullptr) {
    struct stat st;
    // Opening is also the look at the name: creating an existing name then
    // costs nothing more than opening it.
    bool ours = false;
    bool foreign = false;
    int fd = JoinExisting(path, st, create, slot, ours, foreign);
    if (fd >= 0) {
      if (!ours) {
        UnwatchSection(slot);
        slot = -1;
      }
      holder = Track(fd, path, IsMarked(st), ours, foreign, false, st.st_size, st.st_dev, st.st_ino,
                     slot);
      continue;
    }
    if (create && errno == ENOENT) {
      // Watched before it exists, so that a kill at any moment leaves nothing.
      fd = Watch(path, slot) ? CreateNew(path, size) : -1;
      if (fd >= 0) holder = Track(fd, path, true, true, false, true, size, 0, 0, slot);
      if (fd >= 0 || errno == EEXIST) continue;
    }
    int error = errno;
    UnwatchSection(slot);
    errno = error;
    return nullptr;
  }
  return holder;
}

SectionHandle CreateSectionExclusive(const char* name, uint32_t size) {
  char path[kPathSize];
  if (!SectionPath(name, path)) return nullptr;
  if (size == 0) {
    errno = EINVAL;
    return nullptr;
  }
  for (;;) {
    // Watched before it exists, as OpenSection has it.
    int slot = -1;
    int fd = Watch(path, slot) ? CreateNew(path, size) : -1;
    if (fd >= 0) return Track(fd, path, true, true, false, true, size, 0, 0, slot);
    int error = errno;
    UnwatchSection(slot);
    // A section of ours whose holders all died is no section: opening would
    // remove it too. Whatever else has the name stays as it is.
    if (error == EEXIST) {
      Reclaimed found = ReclaimIfDead(path, 0, 0);
      if (found == Reclaimed::kRemoved || found == Reclaimed::kGone) continue;
    }
    errno = error;
    return nullptr;
  }
}

void* MapView(SectionHandle section, uint32_t size, size_t* mappedSize) {
  Holder* holder = static_cast<Holder*>(section);
  size_t length;
  {
    std::lock_guard<std::mutex> hold(holdersLock);
    off_t sectionSize = holder->size;
    length = size != 0 ? size : static_cast<size_t>(sectionSize);
    // Touching a page past the end of the file would raise SIGBUS.
    if (static_cast<off_t>(length) > sectionSize) {
      errno = EINVAL;
      return nullptr;
    }
    for (Mapping* each = holder->mappings; each != nullptr; each = each->next) {
      if (each->length == length) {
        each->users++;
        *mappedSize = length;
        return each->address;
      }
    }
  }
  void* view = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, holder->fd, 0);
  if (view == MAP_FAILED) return nullptr;
  // Another thread may have mapped the same length meanwhile; both mappings
  // stay, each with its own users.
  Mapping* mapping = new Mapping{view, length, 1, nullptr};
  {
    std::lock_guard<std::mutex> hold(holdersLock);
    mapping->next = holder->mappings;
    holder->mappings = mapping;
  }
  *mappedSize = length;
  return view;
}

bool UnmapView(SectionHandle section, void* view, size_t mappedSize) {
  Holder* holder = static_cast<Holder*>(section);
  Mapping* last = nullptr;
  {
    std::lock_guard<std::mutex> hold(holdersLock);
    for (Mapping** link = &holder->mappings; *link != nullptr; link = &(*link)->next) {
      Mapping* each = *link;
      if (each->address != view || each->length != mappedSize) continue;
      if (--each->users > 0) return true;
      *link = each->next;
      last = each;
      break;
    }
  }
  if (last == nullptr) {
    errno = EINVAL;
    return false;
  }
  delete last;
  return munmap(view, mappedSize) == 0;
}

bool CloseSection(SectionHandle section, const char* /*name*/) {
  return Unuse(static_cast<Holder*>(section));
}

const char* SectionCallName(SectionStep step) {
  switch (step) {
    // Opening and creating are what shm_open does: open() under /dev/shm.
    case SectionStep::kCreate:
    case SectionStep::kOpen: return "shm_open";
    case SectionStep::kMap: return "mmap";
    case SectionStep::kUnmap: return "munmap";
    default: return "close";
  }
}

void WriteStandardOutputLine(const char* text) {
  if (standardOutputFailed.load()) return;
  std::string line(text);
  line += '\n';
  // A closed pipe must give EPIPE here, not kill a host that left SIGPIPE on.
  sigset_t pipeSignal, previous, pending;
  sigemptyset(&pipeSignal);
  sigaddset(&pipeSignal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipeSignal, &previous);
  sigpending(&pending);
  bool wasPending = sigismember(&pending, SIGPIPE) == 1;
  bool written = WriteAll(STDOUT_FILENO, line.data(), line.size());
  if (!written && errno == EPIPE && !wasPending) {
    struct timespec noWait = {0, 0};
    sigtimedwait(&pipeSignal, nullptr, &noWait);
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (!written) standardOutputFailed.store(true);
}

#include "watcher/watcher_posix.h"

#include "section/section_lifetime_posix.h"

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/auxv.h>
#include <sys/mman.h>
#include <linux/futex.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

namespace {

const char kWatcherFile[] = "vesnara_watcher";
// Two watchers run side by side, each replaced by a keeper thread of its own
// when it dies, so that a holder killed while one of them is being replaced
// still has the other.
constexpr int kWatchers = 2;
// A watcher that dies, of anything, before it has lived this long may be one
// that cannot live (killed at its exec, refused a system call): the first
// such death is replaced at once, the next ones after pauses that double up
// to the longest, and only a watcher that lived this long clears the count.
// So a watcher that cannot live is started a few times a second at first and
// then once every few seconds, whatever kills it.
const long kSettledMs = 1000;
const long kRespawnPauseMs = 100;
const long kLongestRespawnPauseMs = 5000;
// Keepers need little: a spawn runs on a stack of its own.
const size_t kKeeperStack = 128 * 1024;

std::mutex watcherLock;

// A descriptor of ours, known by its file too: a host that closed every
// descriptor may have reused the number.
struct OwnFd {
  int fd = -1;
  dev_t device = 0;
  ino_t inode = 0;
};

struct Watcher {
  // A child not yet reaped (so its pid is still its own), or -1.
  pid_t pid = -1;
  int64_t startedMs = 0;
  // Young deaths and failed starts since the last watcher that settled, and
  // the earliest time a keeper or a construction may start the next one.
  int youngEnds = 0;
  int64_t notBeforeMs = 0;
  // The last try failed to spawn at all (no descriptors, no tasks), as
  // opposed to a watcher that died young: a construction then tries again at
  // once, as what was short may be back.
  bool spawnFailed = false;
  // This process's end of the watcher's pipe; the watcher sees end of file
  // once every copy of it is closed, which the kernel does when the process
  // ends.
  OwnFd pipeEnd;
  // The thread that waits for this watcher, replaces it and reaps it.
  pthread_t keeper;
  bool keeperStarted = false;
};
Watcher watchers[kWatchers];

// The table outlives any one watcher: every watcher gets the same.
OwnFd tableFd;
char* table = nullptr;
size_t tableSlots = 0;
size_t slotsUsed = 0;
// Empty slots form a list through their bytes after the empty string.
int firstFreeSlot = -1;
// The effective user the last name was watched as.
uid_t lastOwner = static_cast<uid_t>(-1);
bool stopping = false;
// Changed, with a wake, when the process stops, ending the keepers' pauses
// between attempts.
std::atomic<int> keeperWake{0};

bool Remember(OwnFd& own, int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0) return false;
  own = {fd, st.st_dev, st.st_ino};
  return true;
}

void CloseIfOurs(OwnFd& own) {
  struct stat st;
  if (own.fd >= 0 && fstat(own.fd, &st) == 0 && st.st_dev == own.device && st.st_ino == own.inode)
    close(own.fd);
  own = OwnFd();
}

// Where the watcher's executable is, once a start has found it. Found by
// StartWatcher on a thread of the host, never by a keeper: the lookup takes
// the loader's lock, which an unload holds while it waits for watcherLock
// (in StopWatcher), and a keeper holds watcherLock while it spawns.
char watcherPath[PATH_MAX] = "";

// The watcher ships beside the module file, or beside the program that links
// the backend itself.
bool WatcherPath(char (&path)[PATH_MAX]) {
  Dl_info info;
  if (dladdr(reinterpret_cast<void*>(&StartWatcher), &info) == 0 || info.dli_fname == nullptr)
    return false;
  const char* module = info.dli_fname;
  char resolved[PATH_MAX];
  if (module[0] != '/') {
    // The main program is named as it was started, perhaps by a relative
    // path from a folder since left; the kernel knows where it really is.
    Dl_info program;
    void* headers = reinterpret_cast<void*>(getauxval(AT_PHDR));
    if (headers != nullptr && dladdr(headers, &program) != 0 && program.dli_fbase == info.dli_fbase) {
      ssize_t length = readlink("/proc/self/exe", resolved, sizeof(resolved) - 1);
      if (length <= 0) return false;
      resolved[length] = '\0';
    } else if (realpath(module, resolved) == nullptr) {
      return false;
    }
    module = resolved;
  }
  size_t folder = static_cast<size_t>(strrchr(module, '/') - module) + 1;
  if (folder + sizeof(kWatcherFile) > sizeof(path)) return false;
  memcpy(path, module, folder);
  memcpy(path + folder, kWatcherFile, sizeof(kWatcherFile));
  return true;
}

// Starts a watcher in a session of its own with the pipe's read end and the
// table. Returns its pid, or -1.
pid_t Spawn(int readFd) {
  // A spawn that fails at exec costs as much as one that works.
  if (watcherPath[0] == '\0' || access(watcherPath, X_OK) != 0) return -1;
  // Above the targets, so that no dup2 in the child lands on a source.
  int readEnd = fcntl(readFd, F_DUPFD_CLOEXEC, 10);
  int tableEnd = fcntl(tableFd.fd, F_DUPFD_CLOEXEC, 10);
  pid_t pid = -1;
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  if (readEnd >= 0 && tableEnd >= 0 && posix_spawn_file_actions_init(&actions) == 0) {
    if (posix_spawnattr_init(&attributes) == 0) {
      // The watcher must hold none of the script's streams: a parent reading
      // this process's output would wait for the watcher too.
      char parent[24];
      snprintf(parent, sizeof(parent), "%ld", static_cast<long>(getpid()));
      char* argv[] = {const_cast<char*>(kWatcherFile), parent, nullptr};
      // The host's environ may change under us (setenv on another thread),
      // and the watcher needs none of it.
      char* noEnvironment[] = {nullptr};
      if (posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID) != 0 ||
          posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDWR, 0) != 0 ||
          posix_spawn_file_actions_adddup2(&actions, 0, 1) != 0 ||
          posix_spawn_file_actions_adddup2(&actions, 0, 2) != 0 ||
          posix_spawn_file_actions_adddup2(&actions, readEnd, kWatcherPipe) != 0 ||
          posix_spawn_file_actions_adddup2(&actions, tableEnd, kWatcherTable) != 0 ||
          (errno = posix_spawn(&pid, watcherPath, &actions, &attributes, argv, noEnvironment)) != 0)
        pid = -1;
      posix_spawnattr_destroy(&attributes);
    }
    posix_spawn_file_actions_destroy(&actions);
  }
  int error = errno;
  if (readEnd >= 0) close(readEnd);
  if (tableEnd >= 0) close(tableEnd);
  errno = error;
  return pid;
}

// Sizes the table. Past a file-size limit the kernel also raises SIGXFSZ,
// which would end a host that left it at its default: that one is taken
// back, and only the error stays.
bool SizeTable(off_t size) {
  sigset_t fileSize, previous, pending;
  sigemptyset(&fileSize);
  sigaddset(&fileSize, SIGXFSZ);
  pthread_sigmask(SIG_BLOCK, &fileSize, &previous);
  sigpending(&pending);
  bool wasPending = sigismember(&pending, SIGXFSZ) == 1;
  int result = ftruncate(tableFd.fd, size);
  int error = errno;
  if (result != 0 && error == EFBIG && !wasPending) {
    struct timespec noWait = {0, 0};
    sigtimedwait(&fileSize, nullptr, &noWait);
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  errno = error;
  return result == 0;
}

// Called under watcherLock.
bool MakeTable() {
  int fd = memfd_create("vesnara-watched", MFD_CLOEXEC);
  void* mapped = MAP_FAILED;
  if (fd >= 0 && Remember(tableFd, fd) && SizeTable(kFirstWatchedSlots * kWatchedNameSize))
    mapped = mmap(nullptr, kFirstWatchedSlots * kWatchedNameSize, PROT_READ | PROT_WRITE, MAP_SHARED,
                  fd, 0);
  if (mapped == MAP_FAILED) {
    if (fd >= 0) close(fd);
    tableFd = OwnFd();
    return false;
  }
  table = static_cast<char*>(mapped);
  tableSlots = kFirstWatchedSlots;
  slotsUsed = 1;
  lastOwner = static_cast<uid_t>(-1);
  __atomic_store_n(reinterpret_cast<uint32_t*>(table), 1u, __ATOMIC_RELEASE);
  return true;
}

// Lists the effective user the names are made as from now on, so that a
// process that changed its user has the files of each removed. Called under
// watcherLock, with a table.
void NoteOwner() {
  uid_t owner = geteuid();
  if (owner == lastOwner) return;
  uint32_t* header = reinterpret_cast<uint32_t*>(table);
  uint32_t count = header[kOwnerCountWord];
  for (uint32_t each = 0; each < count; each++) {
    if (header[kFirstOwnerWord + each] == owner) {
      lastOwner = owner;
      return;
    }
  }
  if (count == kMostOwners) return;
  // The user before the count, so that a watcher never reads an unset one.
  header[kFirstOwnerWord + count] = owner;
  __atomic_store_n(&header[kOwnerCountWord], count + 1, __ATOMIC_RELEASE);
  lastOwner = owner;
}

// Called under watcherLock.
bool GrowTable() {
  size_t slots = tableSlots * 2;
  if (!SizeTable(static_cast<off_t>(slots * kWatchedNameSize))) return false;
  void* grown = mremap(table, tableSlots * kWatchedNameSize, slots * kWatchedNameSize, MREMAP_MAYMOVE);
  if (grown == MAP_FAILED) return false;
  table = static_cast<char*>(grown);
  tableSlots = slots;
  return true;
}

// Makes a pipe and starts `watcher` with it and the table. Gives false with
// errno set. Called under watcherLock, with a table.
bool StartWatcherProcess(Watcher& watcher) {
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) return false;
  pid_t pid = Remember(watcher.pipeEnd, ends[1]) ? Spawn(ends[0]) : -1;
  int error = errno;
  close(ends[0]);
  if (pid < 0) {
    close(ends[1]);
    watcher.pipeEnd = OwnFd();
    errno = error;
    return false;
  }
  watcher.pid = pid;
  watcher.startedMs = NowMs();
  watcher.spawnFailed = false;
  return true;
}

// Counts a watcher that died young, or a start that failed, and sets when
// the next may be tried. Called under watcherLock.
void EndedYoung(Watcher& watcher, bool spawnFailed) {
  long pauseMs = 0;
  if (watcher.youngEnds++ > 0) {
    pauseMs = kRespawnPauseMs;
    for (int doubled = 1; doubled < watcher.youngEnds - 1 && pauseMs < kLongestRespawnPauseMs; doubled++)
      pauseMs *= 2;
    if (pauseMs > kLongestRespawnPauseMs) pauseMs = kLongestRespawnPauseMs;
  }
  watcher.notBeforeMs = NowMs() + pauseMs;
  watcher.spawnFailed = spawnFailed;
}

// Called under watcherLock.
void ForgetWatchers() {
  for (Watcher& each : watchers) CloseIfOurs(each.pipeEnd);
  CloseIfOurs(tableFd);
  if (table != nullptr) munmap(table, tableSlots * kWatchedNameSize);
  table = nullptr;
  tableSlots = 0;
  slotsUsed = 0;
  firstFreeSlot = -1;
  lastOwner = static_cast<uid_t>(-1);
  for (Watcher& each : watchers) {
    each.youngEnds = 0;
    each.notBeforeMs = 0;
    each.spawnFailed = false;
  }
}

// Pauses a keeper for `ms`, or until the process stops. Called under watcherLock.
void PauseKeeper(std::unique_lock<std::mutex>& hold, long ms) {
  int seen = keeperWake.load();
  hold.unlock();
  // A relative wait, on the monotonic clock.
  struct timespec wait = {ms / 1000, (ms % 1000) * 1000000};
  syscall(SYS_futex, &keeperWake, FUTEX_WAIT_PRIVATE, seen, &wait, nullptr, 0);
  hold.lock();
}

// Waits for the watcher `pid` to end, without reaping it, so that its pid
// cannot be reused before it is reaped under the lock. A stop is noticed
// too, as a stopped watcher would not see this process end: the stop is
// taken, so that it is not reported again, and the watcher let go on. (One
// stopped while this process is stopped too is continued by the kernel when
// this process ends: the watcher asks for SIGCONT at its parent's death.)
void AwaitEnd(pid_t pid) {
  siginfo_t info;
  for (;;) {
    info.si_pid = 0;
    if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WSTOPPED | WNOWAIT) != 0) {
      if (errno == EINTR) continue;
      // The host reaped it already.
      return;
    }
    if (info.si_code != CLD_STOPPED) return;
    waitid(P_PID, static_cast<id_t>(pid), &info, WSTOPPED | WNOHANG);
    kill(pid, SIGCONT);
  }
}

// Keeps one watcher: starts it unless it runs already, waits for it, and
// when it dies while this process lives, replaces it with the same table,
// at once or after the pause that its young deaths call for. At a stop, the
// last one is reaped.
void* Keep(void* which) {
  Watcher& watcher = watchers[reinterpret_cast<intptr_t>(which)];
  std::unique_lock<std::mutex> hold(watcherLock);
  bool swept = false;
  for (;;) {
    // A process that stops before the second watcher's first start needs
    // none; one that runs is still waited for, and reaped.
    if (stopping && watcher.pid < 0) return nullptr;
    if (watcher.pid < 0) {
      int64_t waitMs = watcher.notBeforeMs - NowMs();
      if (waitMs > 0) {
        // A construction may start it meanwhile, and wakes us.
        PauseKeeper(hold, static_cast<long>(waitMs));
        continue;
      }
      if (!StartWatcherProcess(watcher)) {
        EndedYoung(watcher, true);
        if (!swept) {
          // Meanwhile the dead sections of others are removed from here.
          hold.unlock();
          SweepDeadSections();
          hold.lock();
          swept = true;
        }
        continue;
      }
    }
    swept = false;
    pid_t pid = watcher.pid;
    hold.unlock();
    AwaitEnd(pid);
    hold.lock();
    // The host may have reaped it already, or ignore SIGCHLD.
    waitpid(pid, nullptr, WNOHANG);
    watcher.pid = -1;
    if (stopping) return nullptr;
    CloseIfOurs(watcher.pipeEnd);
    if (NowMs() - watcher.startedMs >= kSettledMs) {
      watcher.youngEnds = 0;
      watcher.notBeforeMs = 0;
    } else {
      EndedYoung(watcher, false);
    }
  }
}

// Starts the keeper of watcher `which`; the keeper takes none of the host's
// signals. Called under watcherLock.
bool StartKeeper(int which) {
  sigset_t all;
  sigset_t previous;
  sigfillset(&all);
  pthread_attr_t attributes;
  if (pthread_attr_init(&attributes) != 0) return false;
  pthread_attr_setstacksize(&attributes, kKeeperStack);
  pthread_sigmask(SIG_SETMASK, &all, &previous);
  Watcher& watcher = watchers[which];
  watcher.keeperStarted = pthread_create(&watcher.keeper, &attributes, Keep,
                                         reinterpret_cast<void*>(static_cast<intptr_t>(which))) == 0;
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  pthread_attr_destroy(&attributes);
  // Named, so that a look at the process's threads tells what they are.
  if (watcher.keeperStarted) pthread_setname_np(watcher.keeper, "vesnara-keeper");
  return watcher.keeperStarted;
}

// Lets the watchers finish and reaps them, when the library is unloaded or
// the process exits: they have nothing left to watch.
__attribute__((destructor)) void StopWatcher() {
  bool joinKeeper[kWatchers];
  {
    std::lock_guard<std::mutex> hold(watcherLock);
    stopping = true;
    keeperWake.fetch_add(1);
    syscall(SYS_futex, &keeperWake, FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
    for (int which = 0; which < kWatchers; which++) {
      joinKeeper[which] = watchers[which].keeperStarted;
      watchers[which].keeperStarted = false;
      // End of file: the watcher removes what is left of ours, and exits.
      CloseIfOurs(watchers[which].pipeEnd);
    }
  }
  // They finish within a millisecond as a rule; one that is stopped or stuck
  // must not hold up the exit.
  struct timespec deadline;
  clock_gettime(CLOCK_REALTIME, &deadline);
  deadline.tv_sec += 1;
  for (int which = 0; which < kWatchers; which++) {
    if (!joinKeeper[which] || pthread_timedjoin_np(watchers[which].keeper, nullptr, &deadline) == 0) {
      joinKeeper[which] = false;
      continue;
    }
    std::lock_guard<std::mutex> hold(watcherLock);
    if (watchers[which].pid > 0) kill(watchers[which].pid, SIGKILL);
  }
  clock_gettime(CLOCK_REALTIME, &deadline);
  deadline.tv_sec += 5;
  for (int which = 0; which < kWatchers; which++) {
    if (joinKeeper[which]) pthread_timedjoin_np(watchers[which].keeper, nullptr, &deadline);
  }
  std::lock_guard<std::mutex> hold(watcherLock);
  ForgetWatchers();
}

}  // namespace

bool StartWatcher(bool& started) {
  int error = errno;
  started = false;
  std::lock_guard<std::mutex> hold(watcherLock);
  // The process is exiting (another thread constructs after the exit
  // handlers ran): nothing is started any more.
  if (stopping) {
    errno = error;
    return true;
  }
  // Without a table nothing could be watched: the caller fails.
  if (table == nullptr && !MakeTable()) return false;
  if (watcherPath[0] == '\0' && !WatcherPath(watcherPath)) watcherPath[0] = '\0';
  // A keeper that could not be started (no task free) is tried again at
  // every construction.
  for (int which = 0; which < kWatchers; which++) {
    if (!watchers[which].keeperStarted) StartKeeper(which);
  }
  for (const Watcher& each : watchers) {
    if (each.pid >= 0 && each.keeperStarted) {
      errno = error;
      return true;
    }
  }
  // None runs: one is started here, before the section is made, unless the
  // watchers have been dying young and their keepers wait to try again.
  int failure = EAGAIN;
  for (Watcher& each : watchers) {
    if (!each.keeperStarted || each.pid >= 0) continue;
    if (!each.spawnFailed && NowMs() < each.notBeforeMs) continue;
    if (StartWatcherProcess(each)) {
      started = true;
      // Its keeper may be pausing: it waits for this one now.
      keeperWake.fetch_add(1);
      syscall(SYS_futex, &keeperWake, FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
      errno = error;
      return true;
    }
    failure = errno;
  }
  errno = failure;
  return false;
}

int WatchSection(const char* name) {
  size_t length = strlen(name);
  errno = 0;
  if (length == 0 || length >= kWatchedNameSize) return -1;
  std::lock_guard<std::mutex> hold(watcherLock);
  if (table == nullptr) return -1;
  NoteOwner();
  int slot;
  if (firstFreeSlot >= 0) {
    slot = firstFreeSlot;
    memcpy(&firstFreeSlot, table + slot * kWatchedNameSize + 1, sizeof(int));
  } else {
    if (slotsUsed == tableSlots && !GrowTable()) {
      if (errno == 0) errno = ENOMEM;
      return -1;
    }
    slot = static_cast<int>(slotsUsed++);
    // The count before the name: a watcher must not stop short of a slot in use.
    __atomic_store_n(reinterpret_cast<uint32_t*>(table), static_cast<uint32_t>(slotsUsed), __ATOMIC_RELEASE);
  }
  char* entry = table + slot * kWatchedNameSize;
  // The first byte last: a process killed in between leaves an empty slot.
  memcpy(entry + 1, name + 1, length);
  __atomic_store_n(entry, name[0], __ATOMIC_RELEASE);
  return slot;
}

void UnwatchSection(int slot) {
  if (slot < 0) return;
  std::lock_guard<std::mutex> hold(watcherLock);
  if (table == nullptr || static_cast<size_t>(slot) >= slotsUsed) return;
  char* entry = table + slot * kWatchedNameSize;
  __atomic_store_n(entry, '\0', __ATOMIC_RELEASE);
  memcpy(entry + 1, &firstFreeSlot, sizeof(int));
  firstFreeSlot = slot;
}

void WatcherBeforeFork() {
  watcherLock.lock();
}

void WatcherAfterForkInParent() {
  watcherLock.unlock();
}

void WatcherAfterForkInChild() {
  // The parent's watchers are not this process's children and wait for the
  // parent alone; their table is the parent's. Nothing of either is touched here.
  ForgetWatchers();
  for (Watcher& each : watchers) {
    each.pid = -1;
    each.keeperStarted = false;
  }
  stopping = false;
  watcherLock.unlock();
}

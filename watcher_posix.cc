#include "watcher_posix.h"

#include "section_lifetime_posix.h"

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <mutex>

extern char** environ;

namespace {

const char kWatcherFile[] = "vesnara_watcher";

std::mutex watcherLock;
bool watcherStarted = false;
// This process's end of the pipe; the watcher sees end of file once every
// copy of it is closed, which the kernel does when the process ends.
int pipeEnd = -1;
ino_t pipeInode = 0;
char* table = nullptr;
size_t slotsUsed = 0;
// Empty slots form a list through their bytes after the empty string.
int firstFreeSlot = -1;

// The watcher ships beside the module file.
bool WatcherPath(char (&path)[PATH_MAX]) {
  Dl_info info;
  if (dladdr(reinterpret_cast<void*>(&StartWatcher), &info) == 0 || info.dli_fname == nullptr ||
      info.dli_fname[0] != '/')
    return false;
  size_t folder = static_cast<size_t>(strrchr(info.dli_fname, '/') - info.dli_fname) + 1;
  if (folder + sizeof(kWatcherFile) > sizeof(path)) return false;
  memcpy(path, info.dli_fname, folder);
  memcpy(path + folder, kWatcherFile, sizeof(kWatcherFile));
  return true;
}

// Starts the watcher's first process with the pipe's read end and the table.
// Returns its pid, or -1.
pid_t Spawn(int readFd, int tableFd) {
  char path[PATH_MAX];
  // A spawn that fails at exec costs as much as one that works.
  if (!WatcherPath(path) || access(path, X_OK) != 0) return -1;
  // Above the targets, so that no dup2 in the child lands on a source.
  int readEnd = fcntl(readFd, F_DUPFD_CLOEXEC, 10);
  int tableEnd = fcntl(tableFd, F_DUPFD_CLOEXEC, 10);
  pid_t pid = -1;
  posix_spawn_file_actions_t actions;
  if (readEnd >= 0 && tableEnd >= 0 && posix_spawn_file_actions_init(&actions) == 0) {
    // The watcher must hold none of the script's streams: a parent reading
    // this process's output would wait for the watcher too.
    char parent[24];
    snprintf(parent, sizeof(parent), "%ld", static_cast<long>(getpid()));
    char* argv[] = {const_cast<char*>(kWatcherFile), parent, nullptr};
    if (posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDWR, 0) != 0 ||
        posix_spawn_file_actions_adddup2(&actions, 0, 1) != 0 ||
        posix_spawn_file_actions_adddup2(&actions, 0, 2) != 0 ||
        posix_spawn_file_actions_adddup2(&actions, readEnd, kWatcherPipe) != 0 ||
        posix_spawn_file_actions_adddup2(&actions, tableEnd, kWatcherTable) != 0 ||
        posix_spawn(&pid, path, &actions, nullptr, argv, environ) != 0)
      pid = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  if (readEnd >= 0) close(readEnd);
  if (tableEnd >= 0) close(tableEnd);
  return pid;
}

// The first process only forks the watcher and exits, so that the watcher is
// nobody's child and never lingers as a zombie. Reaping it takes a fork's
// time, which a thread waits out instead of the construction.
pthread_t reaper;
bool reaperStarted = false;

// Called under watcherLock.
void ForgetWatcher() {
  if (table == nullptr) return;
  struct stat st;
  // A host that closed every descriptor may have reused the number.
  if (fstat(pipeEnd, &st) == 0 && st.st_ino == pipeInode) close(pipeEnd);
  munmap(table, kWatcherTableSize);
  table = nullptr;
  pipeEnd = -1;
}

void* Reap(void* first) {
  int status;
  pid_t waited;
  do {
    waited = waitpid(static_cast<pid_t>(reinterpret_cast<intptr_t>(first)), &status, 0);
  } while (waited < 0 && errno == EINTR);
  // A host that ignores SIGCHLD has it reaped already.
  bool forked = waited < 0 ? errno == ECHILD : WIFEXITED(status) && WEXITSTATUS(status) == 0;
  if (!forked) {
    {
      std::lock_guard<std::mutex> hold(watcherLock);
      ForgetWatcher();
    }
    SweepDeadSections();
  }
  return nullptr;
}

// Makes the pipe and the table and starts the watcher. Called under watcherLock.
pid_t StartWatcherProcess() {
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) return -1;
  int tableFd = memfd_create("vesnara-watched", MFD_CLOEXEC);
  void* mapped = MAP_FAILED;
  if (tableFd >= 0 && ftruncate(tableFd, kWatcherTableSize) == 0)
    mapped = mmap(nullptr, kWatcherTableSize, PROT_READ | PROT_WRITE, MAP_SHARED, tableFd, 0);
  struct stat st;
  pid_t first = mapped != MAP_FAILED && fstat(ends[1], &st) == 0 ? Spawn(ends[0], tableFd) : -1;
  close(ends[0]);
  if (tableFd >= 0) close(tableFd);
  if (first < 0) {
    close(ends[1]);
    if (mapped != MAP_FAILED) munmap(mapped, kWatcherTableSize);
    return -1;
  }
  pipeEnd = ends[1];
  pipeInode = st.st_ino;
  table = static_cast<char*>(mapped);
  return first;
}

// When the library is unloaded, its watcher has nothing left to watch.
__attribute__((destructor)) void StopWatcher() {
  // The reaper runs code of this library. Its wait takes a fork's time, but
  // a first process stopped by a signal must not hold up an exit for good.
  if (reaperStarted) {
    struct timespec deadline;
    clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_sec += 5;
    pthread_timedjoin_np(reaper, nullptr, &deadline);
  }
  reaperStarted = false;
  std::lock_guard<std::mutex> hold(watcherLock);
  ForgetWatcher();
}

}  // namespace

void StartWatcher() {
  int error = errno;
  pid_t first;
  {
    std::lock_guard<std::mutex> hold(watcherLock);
    if (watcherStarted) return;
    watcherStarted = true;
    first = StartWatcherProcess();
    if (first >= 0) {
      // The thread takes none of the host's signals.
      sigset_t all;
      sigset_t previous;
      sigfillset(&all);
      pthread_sigmask(SIG_SETMASK, &all, &previous);
      void* argument = reinterpret_cast<void*>(static_cast<intptr_t>(first));
      reaperStarted = pthread_create(&reaper, nullptr, Reap, argument) == 0;
      pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    }
  }
  if (first < 0) SweepDeadSections();
  else if (!reaperStarted) Reap(reinterpret_cast<void*>(static_cast<intptr_t>(first)));
  errno = error;
}

int WatchSection(const char* name) {
  size_t length = strlen(name);
  if (length == 0 || length >= kWatchedNameSize) return -1;
  std::lock_guard<std::mutex> hold(watcherLock);
  if (table == nullptr) return -1;
  int slot;
  if (firstFreeSlot >= 0) {
    slot = firstFreeSlot;
    memcpy(&firstFreeSlot, table + slot * kWatchedNameSize + 1, sizeof(int));
  } else if (slotsUsed < kWatchedSections) {
    slot = static_cast<int>(slotsUsed++);
  } else {
    return -1;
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
  if (table == nullptr) return;
  char* entry = table + slot * kWatchedNameSize;
  __atomic_store_n(entry, '\0', __ATOMIC_RELEASE);
  memcpy(entry + 1, &firstFreeSlot, sizeof(int));
  firstFreeSlot = slot;
}

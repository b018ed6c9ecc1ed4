// The watcher process that watcher_posix.cc starts for each process that
// holds sections. It waits, without a timer, for the end of that process, then
// removes those of its sections that nobody else holds. It writes nothing,
// runs in a session of its own, and ignores the signals that end a program
// politely.
//
// Descriptor 3 is the read end of a pipe that only the watched process
// writes to (never, in fact): end of file means that process is gone.
// Descriptor 4 is the table of names it holds.
#include "section/section_lifetime_posix.h"
#include "section/section_path_posix.h"
#include "watcher/watcher_posix.h"

#include <dirent.h>
#include <errno.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <vector>

namespace {

// A killed process's locks go a little after its descriptors do, later
// still on a busy machine, and a survivor that released meanwhile was not
// counted as last: keep trying for well longer than that.
const long kPatienceMs = 10000;
const long kLongestWaitMs = 50;

// Keeps none of the watched process's other descriptors open: they may be
// files, sockets or pipes that someone waits to see closed.
// The folder first: a filter that kills on newer system calls (close_range)
// would otherwise end every watcher at its start.
void CloseOthers() {
  DIR* folder = opendir("/proc/self/fd");
  if (folder == nullptr) {
#ifdef SYS_close_range
    syscall(SYS_close_range, kWatcherTable + 1, ~0U, 0);
#endif
    return;
  }
  std::vector<int> open;
  while (struct dirent* entry = readdir(folder)) {
    int fd = atoi(entry->d_name);
    if (fd > kWatcherTable && fd != dirfd(folder)) open.push_back(fd);
  }
  closedir(folder);
  for (int fd : open) close(fd);
}

void WaitForEndOfFile(int fd) {
  char bytes[64];
  for (;;) {
    ssize_t got = read(fd, bytes, sizeof(bytes));
    if (got == 0 || (got < 0 && errno != EINTR)) return;
  }
}

struct Watched {
  char path[kSectionPathSize];
};

std::vector<Watched> ReadTable(int fd, std::vector<uid_t>& owners) {
  std::vector<Watched> watched;
  struct stat st;
  if (fstat(fd, &st) != 0 || static_cast<size_t>(st.st_size) < kWatchedNameSize) {
    close(fd);
    return watched;
  }
  // The watched process may have grown it since this watcher started.
  size_t size = static_cast<size_t>(st.st_size);
  void* mapped = mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
  close(fd);
  if (mapped == MAP_FAILED) return watched;
  const char* table = static_cast<const char*>(mapped);
  const uint32_t* header = reinterpret_cast<const uint32_t*>(table);
  size_t used = header[0];
  if (used > size / kWatchedNameSize) used = size / kWatchedNameSize;
  uint32_t ownerCount = header[kOwnerCountWord];
  for (uint32_t each = 0; each < ownerCount && each < kMostOwners; each++)
    owners.push_back(static_cast<uid_t>(header[kFirstOwnerWord + each]));
  for (size_t slot = 1; slot < used; slot++) {
    const char* name = table + slot * kWatchedNameSize;
    if (name[0] == '\0' || memchr(name, '\0', kWatchedNameSize) == nullptr) continue;
    Watched each;
    snprintf(each.path, sizeof(each.path), "%s%s", kSectionDir, name);
    watched.push_back(each);
  }
  munmap(mapped, size);
  return watched;
}

}  // namespace

int main(int argc, char** argv) {
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  for (int signal : {SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGPIPE, SIGTSTP, SIGTTIN, SIGTTOU})
    ::signal(signal, SIG_IGN);
  // A watcher stopped while its process is stopped too has nobody to continue
  // it; the kernel does, when that process ends.
  prctl(PR_SET_PDEATHSIG, SIGCONT);
  if (chdir("/") != 0) {
    // Nothing depends on the folder; this only keeps it from being held.
  }
  CloseOthers();

  SweepDeadSections();
  WaitForEndOfFile(kWatcherPipe);
  // The table is read only now: until the end, the watched process changes it.
  // The users it made them as: more than this one after a change of user.
  std::vector<uid_t> owners;
  std::vector<Watched> watched = ReadTable(kWatcherTable, owners);
  // A section it was making when it died has a temporary name.
  char temporary[64] = "";
  if (argc > 1) snprintf(temporary, sizeof(temporary), "%s%s-", kTemporaryPrefix, argv[1]);

  // The dead process's locks can outlast its pipe, its temporaries' as much
  // as its sections', so both are tried again until they go.
  int64_t deadline = NowMs() + kPatienceMs;
  long wait = 5;
  for (;;) {
    size_t temporariesHeld = temporary[0] != '\0' ? SweepDeadSections(temporary) : 0;
    std::vector<Watched> held;
    for (const Watched& each : watched) {
      if (ReclaimIfDead(each.path, 0, 0, owners.data(), owners.size()) == Reclaimed::kHeld) held.push_back(each);
    }
    watched.swap(held);
    if ((watched.empty() && temporariesHeld == 0) || NowMs() >= deadline) break;
    SleepMs(wait);
    wait = wait * 2 < kLongestWaitMs ? wait * 2 : kLongestWaitMs;
  }
  return 0;
}

// Drives the POSIX backend where JS cannot, as a native host that links it:
// threads of one process churning the same few names with no collector in
// between, two such processes at once, two processes letting go of one name
// at the same instant, children forked without exec, more sections than the
// watcher's first table holds, lock calls that fail, a joiner whose name is
// made afresh while a second link keeps the file it opened, and large
// sections created while signals keep coming.
// Each case runs in a process of its own, so that a crash or a hang in one
// (an alarm ends it) is reported and the others still run. Arguments, when
// given, pick the cases whose titles contain them.
#include <dirent.h>
#include <errno.h>
#include <sched.h>
#include <signal.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/falloc.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "section/section.h"

namespace {

const uint32_t kSize = 4096;
const int kNames = 3;
const int kThreads = 4;
const int kIterations = 3000;
const unsigned kWatchdogSeconds = 60;

std::atomic<int> failures{0};

// Set in a child forked inside a case, where other threads (the backend's
// keepers, a case's own) may have held the sanitizer allocator's lock at the
// fork: LeakSanitizer's check at its exit would wait for that lock for ever.
// Its leaks are its parent's, which the case's own process still checks.
bool forkedInCase = false;

}  // namespace

extern "C" __attribute__((visibility("default"))) int __lsan_is_turned_off() {
  return forkedInCase ? 1 : 0;
}

namespace {

// fork() for a case: the child has a watchdog of its own, as an alarm does
// not pass to a child, and checks leaks only when `alone` says no other
// thread ran at the fork.
pid_t ForkInCase(bool alone = false) {
  fflush(nullptr);
  pid_t child = fork();
  if (child == 0) {
    forkedInCase = !alone;
    alarm(kWatchdogSeconds);
  }
  return child;
}

void Fail(const char* format, ...) {
  char text[512];
  va_list arguments;
  va_start(arguments, format);
  vsnprintf(text, sizeof(text), format, arguments);
  va_end(arguments);
  fprintf(stderr, "  [pid %d] %s\n", static_cast<int>(getpid()), text);
  failures++;
}

uint32_t Next(uint32_t& state) {
  state ^= state << 13;
  state ^= state >> 17;
  state ^= state << 5;
  return state;
}

std::vector<std::string> Names(const std::string& prefix) {
  std::vector<std::string> names;
  for (int k = 0; k < kNames; k++) names.push_back(prefix + std::to_string(k));
  return names;
}

std::vector<std::string> LeftInShm(const std::string& prefix) {
  std::vector<std::string> left;
  DIR* folder = opendir("/dev/shm");
  if (folder == nullptr) return left;
  while (dirent* entry = readdir(folder)) {
    if (strncmp(entry->d_name, prefix.c_str(), prefix.size()) == 0) left.push_back(entry->d_name);
  }
  closedir(folder);
  return left;
}

bool NothingLeft(const std::string& prefix) {
  std::vector<std::string> left = LeftInShm(prefix);
  for (const std::string& entry : left) Fail("/dev/shm/%s is left after every holder let go", entry.c_str());
  return left.empty();
}

// What the threads of this process that hold a name right now see in it:
// while one of them holds it, every other opener must get the same section.
struct Seen {
  std::mutex lock;
  int holders = 0;
  uint64_t token = 0;
};

struct View {
  int name;
  SectionHandle section;
  uint64_t* words;
  size_t mapped;
};

std::atomic<uint32_t> tokens{0};

// A fresh section reads zero; its first viewer stamps a token unique to
// this process and moment.
uint64_t Stamp(uint64_t* word) {
  uint64_t token = __atomic_load_n(word, __ATOMIC_ACQUIRE);
  if (token != 0) return token;
  uint64_t mine = (uint64_t(getpid()) << 32) | ++tokens;
  if (__atomic_compare_exchange_n(word, &token, mine, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE))
    return mine;
  return token;
}

void Join(Seen& seen, const View& view, const std::string& name) {
  std::lock_guard<std::mutex> hold(seen.lock);
  uint64_t token = Stamp(view.words);
  if (seen.holders > 0 && token != seen.token)
    Fail("%s: a thread sees section %llx while others of this process see %llx", name.c_str(),
         static_cast<unsigned long long>(token), static_cast<unsigned long long>(seen.token));
  seen.token = token;
  seen.holders++;
}

void Leave(Seen& seen, const View& view, const std::string& name) {
  {
    std::lock_guard<std::mutex> hold(seen.lock);
    seen.holders--;
  }
  if (!UnmapView(view.section, view.words, view.mapped)) Fail("UnmapView(%s): %s", name.c_str(), strerror(errno));
  if (!CloseSection(view.section, name.c_str())) Fail("CloseSection(%s): %s", name.c_str(), strerror(errno));
}

// Opens, maps and checks names at random, keeping up to two views so that
// holds of one name overlap across threads and end in any order.
void Churn(const std::vector<std::string>& names, Seen* seen, uint32_t seed) {
  uint32_t state = seed | 1;
  std::vector<View> held;
  for (int i = 0; i < kIterations && failures == 0; i++) {
    int k = static_cast<int>(Next(state) % kNames);
    bool create = (Next(state) & 1) != 0;
    const char* name = names[k].c_str();
    SectionHandle section = OpenSection(name, kSize, create);
    // Nobody may hold it right now.
    if (section == nullptr && !create && errno == ENOENT) section = OpenSection(name, kSize, true);
    if (section == nullptr) {
      Fail("OpenSection(%s, create %d): %s", name, create, strerror(errno));
      break;
    }
    size_t mapped = 0;
    void* words = MapView(section, kSize, &mapped);
    if (words == nullptr || mapped != kSize) {
      Fail("MapView(%s) gave %p, %zu bytes: %s", name, words, mapped, strerror(errno));
      CloseSection(section, name);
      break;
    }
    View view = {k, section, static_cast<uint64_t*>(words), mapped};
    Join(seen[k], view, names[k]);
    held.push_back(view);
    while (held.size() > 2 || (!held.empty() && (Next(state) & 1) != 0)) {
      size_t which = Next(state) % held.size();
      Leave(seen[held[which].name], held[which], names[held[which].name]);
      held.erase(held.begin() + static_cast<long>(which));
    }
  }
  for (const View& view : held) Leave(seen[view.name], view, names[view.name]);
}

void ChurnThreads(const std::vector<std::string>& names) {
  Seen seen[kNames];
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++)
    threads.emplace_back(Churn, std::cref(names), seen, static_cast<uint32_t>(getpid()) * 7919u + t);
  for (std::thread& thread : threads) thread.join();
}

// Waits for `pid`; true when it exited with 0.
bool ExitedCleanly(pid_t pid, const char* what) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      Fail("waitpid(%s): %s", what, strerror(errno));
      return false;
    }
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return true;
  if (WIFSIGNALED(status) && WTERMSIG(status) == SIGALRM)
    Fail("%s hung: its watchdog ended it after %u s", what, kWatchdogSeconds);
  else if (WIFSIGNALED(status))
    Fail("%s died of signal %d (%s)", what, WTERMSIG(status), strsignal(WTERMSIG(status)));
  else
    Fail("%s exited with %d", what, WEXITSTATUS(status));
  return false;
}

void ThreadsOfOneProcess(const std::string& prefix) {
  ChurnThreads(Names(prefix));
  NothingLeft(prefix);
}

// Forked before any section is opened, so neither process inherits a hold.
void ThreadsOfTwoProcesses(const std::string& prefix) {
  pid_t children[2];
  for (pid_t& child : children) {
    fflush(nullptr);
    child = ForkInCase(true);
    if (child < 0) {
      Fail("fork: %s", strerror(errno));
      return;
    }
    if (child == 0) {
      alarm(kWatchdogSeconds);
      ChurnThreads(Names(prefix));
      exit(failures == 0 ? 0 : 1);
    }
  }
  bool clean = true;
  for (pid_t child : children) clean = ExitedCleanly(child, "a churning process") && clean;
  if (clean) NothingLeft(prefix);
}

// Two processes hold one name and let go of it at the same instant, round
// after round. Whichever goes last must remove the name, so once both have
// let go it must be gone, every time.
void TwoLastHoldersAtOnce(const std::string& prefix) {
  const int kRounds = 3000;
  std::string name = prefix + "0";
  std::string path = "/dev/shm/" + name;
  // In memory both processes share: each side's count of barriers passed,
  // and the rounds that left the name.
  struct Shared {
    std::atomic<int> met[2];
    std::atomic<int> left;
  };
  void* page = mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (page == MAP_FAILED) {
    Fail("mmap: %s", strerror(errno));
    return;
  }
  Shared* shared = new (page) Shared{};
  fflush(nullptr);
  pid_t child = ForkInCase(true);
  if (child < 0) {
    Fail("fork: %s", strerror(errno));
    return;
  }
  int side = child == 0 ? 1 : 0;
  int barrier = 0;
  auto Meet = [&] {
    shared->met[side].store(++barrier);
    while (shared->met[1 - side].load() < barrier) sched_yield();
  };
  for (int round = 0; round < kRounds; round++) {
    SectionHandle section = OpenSection(name.c_str(), kSize, true);
    size_t mapped = 0;
    void* view = section != nullptr ? MapView(section, kSize, &mapped) : nullptr;
    if (view == nullptr) Fail("opening %s: %s", name.c_str(), strerror(errno));
    Meet();
    if (view != nullptr) UnmapView(section, view, mapped);
    if (section != nullptr) CloseSection(section, name.c_str());
    Meet();
    if (side == 0 && access(path.c_str(), F_OK) == 0) shared->left++;
    Meet();
  }
  if (child == 0) exit(failures == 0 ? 0 : 1);
  ExitedCleanly(child, "the other holder");
  if (shared->left > 0) Fail("%d of %d rounds left %s behind", shared->left.load(), kRounds, name.c_str());
  NothingLeft(prefix);
}

// A child forked without exec shares its parent's open file descriptions;
// its exit must not give back the parent's holds.
void ForkedChildExits(const std::string& prefix) {
  std::string name = prefix + "0";
  std::string path = "/dev/shm/" + name;
  SectionHandle section = OpenSection(name.c_str(), kSize, true);
  size_t mapped = 0;
  uint64_t* words = section ? static_cast<uint64_t*>(MapView(section, kSize, &mapped)) : nullptr;
  if (words == nullptr) {
    Fail("opening %s: %s", name.c_str(), strerror(errno));
    return;
  }
  words[0] = 0x5eed;
  fflush(nullptr);
  pid_t child = ForkInCase();
  if (child == 0) exit(0);
  if (child < 0) Fail("fork: %s", strerror(errno));
  else ExitedCleanly(child, "the forked child");

  struct stat st;
  if (stat(path.c_str(), &st) != 0) Fail("the child's exit removed %s: %s", path.c_str(), strerror(errno));
  SectionHandle again = OpenSection(name.c_str(), kSize, false);
  if (again == nullptr) {
    Fail("the parent cannot open its own %s after the child's exit: %s", name.c_str(), strerror(errno));
  } else {
    size_t againMapped = 0;
    uint64_t* againWords = static_cast<uint64_t*>(MapView(again, kSize, &againMapped));
    if (againWords == nullptr) {
      Fail("MapView(%s) again: %s", name.c_str(), strerror(errno));
    } else {
      againWords[1] = 0xcafe;
      if (againWords[0] != 0x5eed || words[1] != 0xcafe)
        Fail("%s opened again is another section (reads %llx)", name.c_str(),
             static_cast<unsigned long long>(againWords[0]));
      UnmapView(again, againWords, againMapped);
    }
    CloseSection(again, name.c_str());
  }
  UnmapView(section, words, mapped);
  CloseSection(section, name.c_str());
  NothingLeft(prefix);
}

// The pids of this process's watchers: children running vesnara_watcher.
std::vector<pid_t> Watchers() {
  std::vector<pid_t> found;
  DIR* folder = opendir("/proc");
  if (folder == nullptr) return found;
  while (dirent* entry = readdir(folder)) {
    pid_t pid = atoi(entry->d_name);
    if (pid <= 0) continue;
    char path[64];
    char stat[512] = {};
    snprintf(path, sizeof(path), "/proc/%d/stat", static_cast<int>(pid));
    FILE* file = fopen(path, "r");
    if (file == nullptr) continue;
    size_t length = fread(stat, 1, sizeof(stat) - 1, file);
    fclose(file);
    stat[length] = '\0';
    const char* end = strrchr(stat, ')');
    int parent = 0;
    if (strstr(stat, "(vesnara_watcher)") != nullptr && end != nullptr &&
        sscanf(end + 1, " %*c %d", &parent) == 1 && parent == getpid())
      found.push_back(pid);
  }
  closedir(folder);
  return found;
}

long NowMs() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec * 1000 + now.tv_nsec / 1000000;
}

// True once none of `paths` exists, within `ms`.
bool GoneWithin(const std::vector<std::string>& paths, long ms) {
  long deadline = NowMs() + ms;
  for (;;) {
    bool any = false;
    for (const std::string& path : paths) any = any || access(path.c_str(), F_OK) == 0;
    if (!any) return true;
    if (NowMs() > deadline) return false;
    usleep(5000);
  }
}

// Whether a child forked from a process with threads can start a thread of
// its own, as a forked child's first hold does: qemu-user cannot.
bool ThreadsAfterForkWork() {
  static int works = -1;
  if (works >= 0) return works == 1;
  std::thread idle([] { usleep(200000); });
  fflush(nullptr);
  pid_t child = ForkInCase();
  if (child == 0) {
    std::thread([] {}).join();
    _exit(0);
  }
  int status = 0;
  works = child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  idle.join();
  if (!works) printf("  (skipped: a child forked from a process with threads cannot start one here)\n");
  return works == 1;
}

// Gives this case a section folder of its own where it can (as root): every
// other process's watcher sweeps the shared one, and would hide a section
// that this case's watcher failed to remove.
void PrivateFolder() {
  if (geteuid() != 0 || unshare(CLONE_NEWNS) != 0) return;
  if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      mount("tmpfs", "/dev/shm", "tmpfs", 0, "size=256m") != 0)
    Fail("a private /dev/shm: %s", strerror(errno));
}

SectionHandle OpenMapped(const std::string& name, uint64_t** words, size_t* mapped) {
  SectionHandle section = OpenSection(name.c_str(), kSize, true);
  *words = section ? static_cast<uint64_t*>(MapView(section, kSize, mapped)) : nullptr;
  if (*words == nullptr) Fail("opening %s: %s", name.c_str(), strerror(errno));
  return section;
}

uint64_t FirstWord(const std::string& path) {
  uint64_t word = 0;
  int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0 || pread(fd, &word, sizeof(word), 0) != sizeof(word)) Fail("reading %s: %s", path.c_str(), strerror(errno));
  if (fd >= 0) close(fd);
  return word;
}

// A child forked without exec lets go of everything it inherited and exits
// without letting go of a section of its own. The parent's section stays the
// one its name opens; the child's goes with the child.
void ForkedChildLetsGo(const std::string& prefix) {
  if (!ThreadsAfterForkWork()) return;
  std::string name = prefix + "0";
  std::string path = "/dev/shm/" + name;
  uint64_t* words;
  size_t mapped = 0;
  SectionHandle section = OpenMapped(name, &words, &mapped);
  if (words == nullptr) return;
  words[0] = 0x5eed;
  struct stat before;
  stat(path.c_str(), &before);
  std::string own = prefix + "child";
  fflush(nullptr);
  pid_t child = ForkInCase();
  if (child == 0) {
    UnmapView(section, words, mapped);
    CloseSection(section, name.c_str());
    // Opened again, it is the same section; letting go of it again must not
    // remove it either, while the parent holds it.
    uint64_t* again;
    size_t againMapped = 0;
    SectionHandle reopened = OpenMapped(name, &again, &againMapped);
    if (again != nullptr && again[0] != 0x5eed) Fail("the child opened another %s", name.c_str());
    if (again != nullptr) UnmapView(reopened, again, againMapped);
    if (reopened != nullptr) CloseSection(reopened, name.c_str());
    uint64_t* mine;
    size_t mineMapped = 0;
    OpenMapped(own, &mine, &mineMapped);
    if (mine != nullptr) mine[0] = 1;
    exit(failures == 0 ? 0 : 1);
  }
  if (child < 0) Fail("fork: %s", strerror(errno));
  else ExitedCleanly(child, "the forked child");
  struct stat after;
  if (stat(path.c_str(), &after) != 0 || after.st_ino != before.st_ino)
    Fail("the child's letting go removed or replaced %s", path.c_str());
  else if (FirstWord(path) != 0x5eed)
    Fail("%s now names another section", path.c_str());
  if (access(("/dev/shm/" + own).c_str(), F_OK) == 0) Fail("the child's own %s outlived its exit", own.c_str());
  UnmapView(section, words, mapped);
  CloseSection(section, name.c_str());
  NothingLeft(prefix);
}

// Runs `hold` in a child process and kills it with SIGKILL once `hold` has
// returned. False when the child ended before that.
template <typename Hold>
bool KilledWhenReady(Hold hold) {
  int ready[2];
  if (pipe(ready) != 0) {
    Fail("pipe: %s", strerror(errno));
    return false;
  }
  fflush(nullptr);
  pid_t holder = ForkInCase();
  if (holder == 0) {
    close(ready[0]);
    hold();
    if (write(ready[1], "r", 1) != 1) exit(1);
    pause();
    exit(0);
  }
  close(ready[1]);
  char byte;
  bool got = holder > 0 && read(ready[0], &byte, 1) == 1;
  close(ready[0]);
  if (got) kill(holder, SIGKILL);
  if (holder > 0) waitpid(holder, nullptr, 0);
  if (!got) Fail("the holder did not get ready");
  return got;
}

// A holder forks a child that churns its inherited section and one of its
// own, then makes another section and is killed: its watcher removes both
// of its sections, and what the child made went with the child.
void ForkedThenKilled(const std::string& prefix) {
  if (!ThreadsAfterForkWork()) return;
  PrivateFolder();
  bool killed = KilledWhenReady([&] {
    uint64_t* words;
    size_t mapped = 0;
    SectionHandle section = OpenMapped(prefix + "before", &words, &mapped);
    fflush(nullptr);
    pid_t child = ForkInCase();
    if (child == 0) {
      if (section != nullptr) CloseSection(section, (prefix + "before").c_str());
      uint64_t* mine;
      size_t mineMapped = 0;
      SectionHandle own = OpenMapped(prefix + "child", &mine, &mineMapped);
      if (own != nullptr) CloseSection(own, (prefix + "child").c_str());
      OpenMapped(prefix + "child_kept", &mine, &mineMapped);
      exit(0);
    }
    if (child > 0) waitpid(child, nullptr, 0);
    OpenMapped(prefix + "after", &words, &mapped);
  });
  if (killed && !GoneWithin({"/dev/shm/" + prefix + "before", "/dev/shm/" + prefix + "after"}, 3000))
    Fail("the killed holder's sections are still there after 3 s");
  NothingLeft(prefix);
}

// Started by a relative path, the program still finds the watcher beside it.
void WatcherStarts(const std::string& prefix) {
  uint64_t* words;
  size_t mapped = 0;
  SectionHandle section = OpenMapped(prefix + "0", &words, &mapped);
  if (section == nullptr) return;
  long deadline = NowMs() + 5000;
  while (Watchers().empty() && NowMs() < deadline) usleep(5000);
  if (Watchers().empty()) Fail("no watcher runs");
  UnmapView(section, words, mapped);
  CloseSection(section, (prefix + "0").c_str());
  NothingLeft(prefix);
}

// More sections than the watcher's table first has room for, all held by
// a process that is then killed: every one of them goes.
void ManySectionsKilled(const std::string& prefix) {
  const int kMany = 16400;
  struct rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_max < static_cast<rlim_t>(kMany + 100)) {
    printf("  (skipped: %d descriptors are not allowed here)\n", kMany + 100);
    return;
  }
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);
  PrivateFolder();
  bool killed = KilledWhenReady([&] {
    for (int k = 0; k < kMany; k++) {
      if (OpenSection((prefix + std::to_string(k)).c_str(), 1, true) == nullptr) {
        Fail("OpenSection %d: %s", k, strerror(errno));
        exit(1);
      }
    }
  });
  long deadline = NowMs() + 10000;
  while (killed && !LeftInShm(prefix).empty() && NowMs() < deadline) usleep(20000);
  std::vector<std::string> left = LeftInShm(prefix);
  if (!left.empty()) Fail("%zu of %d sections are left 10 s after their holder's kill", left.size(), kMany);
  for (const std::string& entry : left) unlink(("/dev/shm/" + entry).c_str());
}

}  // namespace

// Lock calls on a temporary file fail with this errno while it is non-zero.
int failTemporaryLocks = 0;
// Runs once, when this process next read-locks the holder byte of a named
// section: between a joiner's open and its lock.
void (*beforeJoinLock)() = nullptr;

extern "C" int __real_fcntl64(int fd, int command, ...);
extern "C" int __wrap_fcntl64(int fd, int command, ...) {
  va_list arguments;
  va_start(arguments, command);
  void* argument = va_arg(arguments, void*);
  va_end(arguments);
  if (beforeJoinLock != nullptr && command == F_OFD_SETLK) {
    const struct flock* lock = static_cast<const struct flock*>(argument);
    char link[64];
    char target[PATH_MAX] = {};
    snprintf(link, sizeof(link), "/proc/self/fd/%d", fd);
    if (lock->l_type == F_RDLCK && lock->l_start == off_t(1) << 62 &&
        readlink(link, target, sizeof(target) - 1) > 0 && strstr(target, "/.vesnara-") == nullptr) {
      void (*hook)() = beforeJoinLock;
      beforeJoinLock = nullptr;
      hook();
    }
  }
  if (failTemporaryLocks != 0 && command == F_OFD_SETLK) {
    char link[64];
    char target[PATH_MAX] = {};
    snprintf(link, sizeof(link), "/proc/self/fd/%d", fd);
    if (readlink(link, target, sizeof(target) - 1) > 0 && strstr(target, "/.vesnara-") != nullptr) {
      errno = failTemporaryLocks;
      return -1;
    }
  }
  return __real_fcntl64(fd, command, argument);
}

namespace {

// A creation whose lock on its new file fails for a reason other than a
// sweep's fails with that reason, and leaves no file behind.
void TemporaryLockFails(const std::string& prefix) {
  for (int error : {ENOLCK, EINVAL}) {
    failTemporaryLocks = error;
    SectionHandle section = OpenSection((prefix + "0").c_str(), kSize, true);
    int got = errno;
    failTemporaryLocks = 0;
    if (section != nullptr) {
      Fail("creating succeeded although its lock failed with %s", strerror(error));
      CloseSection(section, (prefix + "0").c_str());
    } else if (got != error) {
      Fail("creating failed with %s instead of %s", strerror(got), strerror(error));
    }
    std::string temporaries = ".vesnara-" + std::to_string(getpid()) + "-";
    for (const std::string& entry : LeftInShm(temporaries)) {
      Fail("/dev/shm/%s is left after a failed creation (%s)", entry.c_str(), strerror(error));
      unlink(("/dev/shm/" + entry).c_str());
    }
  }
  NothingLeft(prefix);
}

// The second link's case: the name, a pipe that tells the first holder to
// let go, one on which holders say they are ready, and the holders.
std::string linkedName;
int letGo[2];
int ready[2];
pid_t firstHolder = -1;
pid_t nextCreator = -1;

// Holds a new section of `linkedName` stamped with `stamp`, says so, and
// waits for a byte on `letGo` (or forever) before letting go.
void HoldStamped(uint64_t stamp, bool untilTold) {
  uint64_t* words;
  size_t mapped = 0;
  SectionHandle section = OpenMapped(linkedName, &words, &mapped);
  if (section == nullptr) _exit(1);
  words[0] = stamp;
  if (write(ready[1], "r", 1) != 1) _exit(1);
  char byte;
  if (!untilTold) pause();
  if (read(letGo[0], &byte, 1) != 1) _exit(1);
  UnmapView(section, words, mapped);
  CloseSection(section, linkedName.c_str());
  _exit(0);
}

bool Ready() {
  char byte;
  return read(ready[0], &byte, 1) == 1;
}

// Between the joiner's open and its lock: the last holder lets go, and
// another process creates the name afresh.
void ReplaceBeforeTheLock() {
  if (write(letGo[1], "g", 1) != 1) Fail("telling the first holder to let go: %s", strerror(errno));
  waitpid(firstHolder, nullptr, 0);
  fflush(nullptr);
  nextCreator = ForkInCase();
  if (nextCreator == 0) HoldStamped(2, false);
  if (nextCreator < 0 || !Ready()) Fail("the next creator did not get ready");
}

// Another program linked a section's file under a second name. A joiner that
// opened the name just before its last holder let go, and locks it only once
// a new section has the name, holds the new section, as every other opener
// of the name does.
void SecondLinkJoiner(const std::string& prefix) {
  // Its holders are children forked from a process with threads.
  if (!ThreadsAfterForkWork()) return;
  PrivateFolder();
  linkedName = prefix + "0";
  std::string path = "/dev/shm/" + linkedName;
  if (pipe(letGo) != 0 || pipe(ready) != 0) return Fail("pipe: %s", strerror(errno));
  fflush(nullptr);
  firstHolder = ForkInCase();
  if (firstHolder == 0) HoldStamped(1, true);
  if (firstHolder < 0 || !Ready()) return Fail("the first holder did not get ready");
  // In a folder of its own, which no sweep looks into.
  std::string second = "/dev/shm/" + prefix + "links";
  if (mkdir(second.c_str(), 0700) != 0 || link(path.c_str(), (second + "/0").c_str()) != 0)
    Fail("a second link: %s", strerror(errno));
  beforeJoinLock = ReplaceBeforeTheLock;
  SectionHandle joined = OpenSection(linkedName.c_str(), kSize, false);
  beforeJoinLock = nullptr;
  size_t mapped = 0;
  uint64_t* words = joined ? static_cast<uint64_t*>(MapView(joined, kSize, &mapped)) : nullptr;
  if (words == nullptr) {
    Fail("joining %s: %s", linkedName.c_str(), strerror(errno));
  } else {
    if (words[0] != 2) Fail("the joiner holds the section stamped %llu, not the one its name leads to", static_cast<unsigned long long>(words[0]));
    UnmapView(joined, words, mapped);
  }
  if (joined != nullptr) CloseSection(joined, linkedName.c_str());
  if (nextCreator > 0) {
    kill(nextCreator, SIGKILL);
    waitpid(nextCreator, nullptr, 0);
  }
  unlink((second + "/0").c_str());
  rmdir(second.c_str());
  GoneWithin({path}, 10000);
  NothingLeft(prefix);
}

// A file-size limit that the watcher's table cannot grow past: the
// constructions past it fail with EFBIG, and the host, which leaves SIGXFSZ
// at its default, lives on.
void TableCannotGrow(const std::string& prefix) {
  struct rlimit limit = {600 * 1024, 600 * 1024};
  if (setrlimit(RLIMIT_FSIZE, &limit) != 0) return Fail("setrlimit: %s", strerror(errno));
  std::vector<SectionHandle> held;
  int error = 0;
  for (int k = 0; k < 3000 && error == 0; k++) {
    SectionHandle section = OpenSection((prefix + std::to_string(k)).c_str(), 1, true);
    if (section != nullptr) held.push_back(section);
    else error = errno;
  }
  if (error != EFBIG) Fail("%zu sections made, then %s instead of EFBIG", held.size(), strerror(error));
  for (size_t k = 0; k < held.size(); k++) CloseSection(held[k], (prefix + std::to_string(k)).c_str());
  NothingLeft(prefix);
}

// Signals this process has handled, and whether reservations count them.
std::atomic<unsigned> signalsHandled{0};
bool interruptReservations = false;

void CountSignal(int) {
  signalsHandled++;
}

}  // namespace

// Older kernels stop a tmpfs reservation at any pending signal and give back
// every page that call had reserved; newer ones stop only for a fatal signal.
// While interruptReservations is set, a reservation during which a signal
// was handled is given back and fails so here too, wherever the case runs.
// The backend reserves fresh pages only, so the whole range can go.
extern "C" int __real_posix_fallocate64(int fd, off_t offset, off_t length);
extern "C" int __wrap_posix_fallocate64(int fd, off_t offset, off_t length) {
  if (!interruptReservations) return __real_posix_fallocate64(fd, offset, length);
  struct stat before;
  if (fstat(fd, &before) != 0) return errno;
  unsigned seen = signalsHandled.load();
  int error = __real_posix_fallocate64(fd, offset, length);
  if (error != 0 || signalsHandled.load() == seen) return error;
  if (fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, offset, length) != 0 ||
      (offset + length > before.st_size && ftruncate(fd, before.st_size) != 0))
    return errno;
  return EINTR;
}

namespace {

// Another thread signals the creating one every 50 µs or so, much more often
// than a 64 MiB reservation takes: every creation still succeeds, with all
// of its pages reserved.
void CreatedUnderSignals(const std::string& prefix) {
  const uint32_t kLarge = 64u << 20;
  const int kCreations = 4;
  struct sigaction action = {};
  action.sa_handler = CountSignal;
  sigemptyset(&action.sa_mask);
  if (sigaction(SIGUSR1, &action, nullptr) != 0) return Fail("sigaction: %s", strerror(errno));
  std::atomic<bool> stop{false};
  pthread_t creator = pthread_self();
  std::thread sender([&] {
    while (!stop.load()) {
      pthread_kill(creator, SIGUSR1);
      usleep(50);
    }
  });
  interruptReservations = true;
  for (int k = 0; k < kCreations; k++) {
    std::string name = prefix + std::to_string(k);
    SectionHandle section = OpenSection(name.c_str(), kLarge, true);
    if (section == nullptr) {
      Fail("creating %s (64 MiB) while signals come: %s", name.c_str(), strerror(errno));
      continue;
    }
    struct stat st;
    if (stat(("/dev/shm/" + name).c_str(), &st) != 0 || st.st_blocks * 512 < kLarge)
      Fail("%s has %lld of its %u bytes reserved", name.c_str(), static_cast<long long>(st.st_blocks) * 512, kLarge);
    CloseSection(section, name.c_str());
  }
  interruptReservations = false;
  stop = true;
  sender.join();
  printf("  (%u signals handled during %d creations of 64 MiB)\n", signalsHandled.load(), kCreations);
  NothingLeft(prefix);
}

struct Case {
  const char* title;
  void (*run)(const std::string& prefix);
};

const Case kCases[] = {
    {"4 threads churn 3 names, each seeing one section per name", ThreadsOfOneProcess},
    {"2 processes of 4 threads churn the same 3 names", ThreadsOfTwoProcesses},
    {"2 processes let go of one name at once, round after round: it goes every time", TwoLastHoldersAtOnce},
    {"a child forked without exec exits; the parent keeps its name", ForkedChildExits},
    {"a forked child lets go of what it inherited; the parent's section stays, the child's goes", ForkedChildLetsGo},
    {"a holder that forked is killed: its watcher removes what it made before and after", ForkedThenKilled},
    {"the watcher starts beside the program that links the backend", WatcherStarts},
    {"16,400 sections of a killed holder all go", ManySectionsKilled},
    {"a failed lock on a new section's file leaves no file", TemporaryLockFails},
    {"past a file-size limit the watcher's table cannot grow: creating fails with EFBIG, and the host lives", TableCannotGrow},
    {"a joiner that locks after its name was made afresh, while a second link kept the old file, holds the new section", SecondLinkJoiner},
    {"64 MiB sections created while signals keep coming are all made, fully reserved", CreatedUnderSignals},
};

}  // namespace

int main(int argc, char** argv) {
  int passed = 0;
  int failed = 0;
  int number = 0;
  for (const Case& each : kCases) {
    bool picked = argc < 2;
    for (int i = 1; i < argc; i++) picked = picked || strstr(each.title, argv[i]) != nullptr;
    if (!picked) continue;
    std::string prefix = "vn_thr_" + std::to_string(getpid()) + "_" + std::to_string(++number) + "_";
    fflush(nullptr);
    pid_t runner = fork();
    if (runner == 0) {
      // Counted afresh: the runner's own count covers earlier cases.
      failures = 0;
      alarm(kWatchdogSeconds);
      each.run(prefix);
      exit(failures == 0 ? 0 : 1);
    }
    bool ok = runner > 0 ? ExitedCleanly(runner, "the case") : (Fail("fork: %s", strerror(errno)), false);
    // A crashed case may leave its names; they are its failure, not the next case's.
    for (const std::string& entry : LeftInShm(prefix)) {
      Fail("/dev/shm/%s is left after its case ended", entry.c_str());
      ok = false;
      unlink(("/dev/shm/" + entry).c_str());
    }
    printf("%s: %s\n", ok ? "ok" : "FAILED", each.title);
    (ok ? passed : failed)++;
  }
  printf("section threads: %d passed, %d failed\n", passed, failed);
  return failed == 0 ? 0 : 1;
}

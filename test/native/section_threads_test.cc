// Drives the POSIX backend where JS cannot: threads of one process churning
// the same few names with no collector in between, two such processes at once,
// two processes letting go of one name at the same instant, and a child forked
// without exec that exits while its parent holds a name.
// Each case runs in a process of its own, so that a crash or a hang in one
// (an alarm ends it) is reported and the others still run.
#include <dirent.h>
#include <errno.h>
#include <sched.h>
#include <signal.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "section.h"

namespace {

const uint32_t kSize = 4096;
const int kNames = 3;
const int kThreads = 4;
const int kIterations = 3000;
const unsigned kWatchdogSeconds = 60;

std::atomic<int> failures{0};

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
    child = fork();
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
  pid_t child = fork();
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
  pid_t child = fork();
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

struct Case {
  const char* title;
  void (*run)(const std::string& prefix);
};

const Case kCases[] = {
    {"4 threads churn 3 names, each seeing one section per name", ThreadsOfOneProcess},
    {"2 processes of 4 threads churn the same 3 names", ThreadsOfTwoProcesses},
    {"2 processes let go of one name at once, round after round: it goes every time", TwoLastHoldersAtOnce},
    {"a child forked without exec exits; the parent keeps its name", ForkedChildExits},
};

}  // namespace

int main() {
  int passed = 0;
  int failed = 0;
  int number = 0;
  for (const Case& each : kCases) {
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

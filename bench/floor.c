// The physical floor for the benchmark: the same operations in plain C on
// POSIX shared memory, with no lifetime bookkeeping at all. Each mode prints
// one JSON object of samples in nanoseconds (per operation where it says so).
#define _GNU_SOURCE
#include <fcntl.h>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <sched.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static double now_ns(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec * 1e9 + (double)t.tv_nsec;
}

static void die(const char* what) {
  perror(what);
  exit(1);
}

static void print_samples(const char* key, const double* samples, int count, int last) {
  printf("\"%s\":[", key);
  for (int i = 0; i < count; i++) printf("%s%.1f", i ? "," : "", samples[i]);
  printf("]%s", last ? "}\n" : ",");
}

static void* map_new(const char* name, size_t size, int* fd_out) {
  int fd = shm_open(name, O_CREAT | O_EXCL | O_RDWR, 0600);
  if (fd < 0) die("shm_open");
  if (ftruncate(fd, (off_t)size) != 0) die("ftruncate");
  void* view = mmap(NULL, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (view == MAP_FAILED) die("mmap");
  *fd_out = fd;
  return view;
}

// The whole life of a fresh section, as cheap as POSIX allows.
static void create_once(const char* name, size_t size, int touch) {
  int fd;
  volatile uint8_t* view = map_new(name, size, &fd);
  if (touch)
    for (size_t at = 0; at < size; at += 4096) view[at] = 1;
  munmap((void*)view, size);
  close(fd);
  shm_unlink(name);
}

static void open_once(const char* name, int touch) {
  int fd = shm_open(name, O_RDWR, 0);
  if (fd < 0) die("shm_open");
  struct stat st;
  if (fstat(fd, &st) != 0) die("fstat");
  size_t size = (size_t)st.st_size;
  volatile uint8_t* view = mmap(NULL, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (view == MAP_FAILED) die("mmap");
  if (touch)
    for (size_t at = 0; at < size; at += 4096) (void)view[at];
  munmap((void*)view, size);
  close(fd);
}

// The system calls that vesnara's lifetime rules make, with nothing around
// them: a section published already sized and read-locked, the last holder
// removing the name only if it still names its file.
static const off_t kHolderByte = (off_t)1 << 62;

static int lock_byte(int fd, int command, short type, off_t byte) {
  struct flock lock = {0};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = byte;
  lock.l_len = 1;
  int result = fcntl(fd, command, &lock);
  if (command == F_OFD_GETLK) return result == 0 && lock.l_type != F_UNLCK;
  return result;
}

struct held {
  int fd;
  void* view;
  size_t size;
};

// Creation of a name that is not there: an open that finds no name, a
// temporary file read-locked and reserved, renamed into place, and mapped.
static struct held create_rules(const char* path, size_t size) {
  static unsigned made;
  static long pid;
  char temporary[64];
  if (open(path, O_RDWR | O_NOFOLLOW | O_CLOEXEC) >= 0) die("exists");
  if (pid == 0) pid = (long)getpid();
  snprintf(temporary, sizeof(temporary), "/dev/shm/.vesnara-%ld-%u", pid, made++);
  int fd = open(temporary, O_CREAT | O_EXCL | O_RDWR | O_NOFOLLOW | O_CLOEXEC, 01600);
  if (fd < 0) die("open");
  lock_byte(fd, F_OFD_SETLK, F_RDLCK, kHolderByte);
  if (posix_fallocate(fd, 0, (off_t)size) != 0) die("reserve");
  if (renameat2(AT_FDCWD, temporary, AT_FDCWD, path, RENAME_NOREPLACE) != 0) die("renameat2");
  void* view = mmap(NULL, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (view == MAP_FAILED) die("mmap");
  return (struct held){fd, view, size};
}

// Its release by its maker, the last holder: the holder lock taken at once,
// then the name removed if it still names this file.
static void release_made(struct held h, const char* path) {
  struct stat mine, named;
  munmap(h.view, h.size);
  if (fstat(h.fd, &mine) != 0) die("fstat");
  if (lock_byte(h.fd, F_OFD_SETLK, F_WRLCK, kHolderByte) != 0) die("not last");
  if (lstat(path, &named) == 0 && named.st_ino == mine.st_ino) unlink(path);
  close(h.fd);
}

// Joining a section that another holder (here: another open file) holds.
static struct held open_rules(const char* path) {
  int fd = open(path, O_RDWR | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) die("open");
  struct stat st;
  if (fstat(fd, &st) != 0) die("fstat");
  if (lock_byte(fd, F_OFD_GETLK, F_WRLCK, kHolderByte) != 1) die("not held");
  lock_byte(fd, F_OFD_SETLKW, F_RDLCK, kHolderByte);
  if (fstat(fd, &st) != 0) die("fstat");
  // Whether the section is this user's, to be removed by it when last.
  if (st.st_uid != geteuid()) die("not ours");
  void* view = mmap(NULL, (size_t)st.st_size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (view == MAP_FAILED) die("mmap");
  return (struct held){fd, view, (size_t)st.st_size};
}

// Its release by a holder that is not the last: its turn as releaser, and a
// try at the holder lock that fails.
static void release_joined(struct held h) {
  munmap(h.view, h.size);
  lock_byte(h.fd, F_OFD_SETLKW, F_WRLCK, kHolderByte + 1);
  if (lock_byte(h.fd, F_OFD_SETLK, F_WRLCK, kHolderByte) == 0) die("last");
  close(h.fd);
}

// rules-create|rules-open NAME SIZE COUNT ROUNDS [BATCHED]: the same, per
// operation. One at a time, each section is released before the next is
// made; batched, COUNT sections are made (or joined, each a name of its own),
// then all are released, as vesnara's benchmark does.
static int rules(int argc, char** argv, int opening) {
  if (argc < 6) return 2;
  size_t size = strtoull(argv[3], NULL, 10);
  int count = atoi(argv[4]), rounds = atoi(argv[5]);
  int batched = argc > 6 && atoi(argv[6]) != 0;
  int names = batched ? count : 1;
  char (*paths)[300] = calloc((size_t)names, sizeof(*paths));
  struct held* held = calloc((size_t)count, sizeof(*held));
  int* keep = calloc((size_t)names, sizeof(int));
  double* samples = calloc((size_t)rounds, sizeof(double));
  for (int i = 0; i < names; i++) {
    snprintf(paths[i], sizeof(paths[i]), "/dev/shm/%s_%d", argv[2], i);
    if (!opening) continue;
    keep[i] = open("/dev/shm", O_TMPFILE | O_RDWR | O_CLOEXEC, 01600);
    if (keep[i] < 0 || posix_fallocate(keep[i], 0, (off_t)size) != 0) die("reserve");
    lock_byte(keep[i], F_OFD_SETLK, F_RDLCK, kHolderByte);
    if (linkat(keep[i], "", AT_FDCWD, paths[i], AT_EMPTY_PATH) != 0) die("linkat");
  }
  for (int round = -1; round < rounds; round++) {
    double start = now_ns();
    if (batched) {
      for (int i = 0; i < count; i++) held[i] = opening ? open_rules(paths[i]) : create_rules(paths[i], size);
      for (int i = 0; i < count; i++) {
        if (opening) release_joined(held[i]);
        else release_made(held[i], paths[i]);
      }
    } else {
      for (int i = 0; i < count; i++) {
        if (opening) release_joined(open_rules(paths[0]));
        else release_made(create_rules(paths[0], size), paths[0]);
      }
    }
    if (round >= 0) samples[round] = (now_ns() - start) / count;
  }
  for (int i = 0; opening && i < names; i++) {
    unlink(paths[i]);
    close(keep[i]);
  }
  printf("{");
  print_samples("perOp", samples, rounds, 1);
  return 0;
}

// create|open NAME SIZE COUNT ROUNDS TOUCH: per-operation time of each round.
static int lifecycle(int argc, char** argv, int opening) {
  if (argc < 7) return 2;
  const char* name = argv[2];
  size_t size = strtoull(argv[3], NULL, 10);
  int count = atoi(argv[4]), rounds = atoi(argv[5]), touch = atoi(argv[6]);
  double* samples = calloc((size_t)rounds, sizeof(double));
  int keep = -1;
  if (opening) {
    void* view = map_new(name, size, &keep);
    memset(view, 1, size);
    munmap(view, size);
  }
  for (int round = -1; round < rounds; round++) {
    double start = now_ns();
    for (int i = 0; i < count; i++) {
      if (opening) open_once(name, touch);
      else create_once(name, size, touch);
    }
    if (round >= 0) samples[round] = (now_ns() - start) / count;
  }
  if (opening) {
    close(keep);
    shm_unlink(name);
  }
  printf("{");
  print_samples("perOp", samples, rounds, 1);
  return 0;
}

// access NAME SIZE ROUNDS: memset, memcpy from private memory and a double sum
// over a mapping whose pages are all present, and memset on private memory.
static int access_mode(int argc, char** argv) {
  if (argc < 5) return 2;
  const char* name = argv[2];
  size_t size = strtoull(argv[3], NULL, 10);
  int rounds = atoi(argv[4]);
  int fd;
  uint8_t* view = map_new(name, size, &fd);
  shm_unlink(name);
  // Reserved up front as vesnara reserves its sections, so the pages are of
  // the same kind.
  if (posix_fallocate(fd, 0, (off_t)size) != 0) die("posix_fallocate");
  uint8_t* source = malloc(size);
  memset(source, 7, size);
  memset(view, 0, size);
  double* fill = calloc((size_t)rounds, sizeof(double));
  double* copy = calloc((size_t)rounds, sizeof(double));
  double* sum = calloc((size_t)rounds, sizeof(double));
  double* fillPrivate = calloc((size_t)rounds, sizeof(double));
  volatile double sink = 0;
  for (int round = -1; round < rounds; round++) {
    double t0 = now_ns();
    memset(view, round & 0xff, size);
    double t1 = now_ns();
    memcpy(view, source, size);
    double t2 = now_ns();
    const double* words = (const double*)view;
    double total = 0;
    for (size_t i = 0; i < size / sizeof(double); i++) total += words[i];
    sink = total;
    double t3 = now_ns();
    memset(source, 7, size);
    double t4 = now_ns();
    if (round >= 0) {
      fill[round] = t1 - t0;
      copy[round] = t2 - t1;
      sum[round] = t3 - t2;
      fillPrivate[round] = t4 - t3;
    }
  }
  (void)sink;
  printf("{");
  print_samples("fill", fill, rounds, 0);
  print_samples("copy", copy, rounds, 0);
  print_samples("sum", sum, rounds, 0);
  print_samples("fillPrivate", fillPrivate, rounds, 1);
  return 0;
}

static void pin(const char* cpu) {
  if (cpu == NULL) return;
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(atoi(cpu), &set);
  if (sched_setaffinity(0, sizeof(set), &set) != 0) die("sched_setaffinity");
}

static long futex_call(volatile int32_t* word, int op, int32_t value) {
  return syscall(SYS_futex, (int32_t*)word, op, value, NULL, NULL, 0);
}

// Two processes (on CPUs argv[5] and argv[6], if given) bounce a counter
// through a shared int, spinning, or sleeping in FUTEX_WAIT (shared, no
// private flag) until the other wakes them. Prints the round trips, per round,
// under `key`, scaled by `scale`.
static int bounce(int argc, char** argv, int sleeps, const char* key, double scale) {
  if (argc < 5) return 2;
  const char* name = argv[2];
  int trips = atoi(argv[3]), rounds = atoi(argv[4]);
  const char* leadCpu = argc > 6 ? argv[5] : NULL;
  const char* echoCpu = argc > 6 ? argv[6] : NULL;
  int fd;
  volatile int32_t* word = map_new(name, 4096, &fd);
  shm_unlink(name);
  word[0] = 0;
  int total = (rounds + 1) * trips;
  pid_t child = fork();
  if (child < 0) die("fork");
  if (child == 0) {
    pin(echoCpu);
    for (int32_t value = 1; value <= 2 * total; value += 2) {
      int32_t seen;
      while ((seen = __atomic_load_n(&word[0], __ATOMIC_ACQUIRE)) != value) {
        if (sleeps) futex_call(word, FUTEX_WAIT, seen);
      }
      __atomic_store_n(&word[0], value + 1, __ATOMIC_RELEASE);
      if (sleeps) futex_call(word, FUTEX_WAKE, INT32_MAX);
    }
    _exit(0);
  }
  pin(leadCpu);
  double* trip = calloc((size_t)rounds, sizeof(double));
  int32_t value = 1;
  for (int round = -1; round < rounds; round++) {
    double start = now_ns();
    for (int i = 0; i < trips; i++, value += 2) {
      __atomic_store_n(&word[0], value, __ATOMIC_RELEASE);
      if (sleeps) futex_call(word, FUTEX_WAKE, INT32_MAX);
      while (__atomic_load_n(&word[0], __ATOMIC_ACQUIRE) == value) {
        if (sleeps) futex_call(word, FUTEX_WAIT, value);
      }
    }
    if (round >= 0) trip[round] = (now_ns() - start) / trips * scale;
  }
  waitpid(child, NULL, 0);
  printf("{");
  print_samples(key, trip, rounds, 1);
  return 0;
}

// latency NAME TRIPS ROUNDS [CPU CPU]: both sides spin; half a round trip is
// the one-way latency.
static int latency_mode(int argc, char** argv) {
  return bounce(argc, argv, 0, "oneWay", 0.5);
}

// futex NAME TRIPS ROUNDS [CPU CPU]: each side sleeps until the other wakes
// it: round trips, per round.
static int futex_mode(int argc, char** argv) {
  return bounce(argc, argv, 1, "roundTrip", 1);
}

// wake NAME COUNT ROUNDS: FUTEX_WAKE on a shared word nobody waits on, per call.
static int wake_mode(int argc, char** argv) {
  if (argc < 5) return 2;
  int count = atoi(argv[3]), rounds = atoi(argv[4]);
  int fd;
  volatile int32_t* word = map_new(argv[2], 4096, &fd);
  shm_unlink(argv[2]);
  double* each = calloc((size_t)rounds, sizeof(double));
  for (int round = -1; round < rounds; round++) {
    double start = now_ns();
    for (int i = 0; i < count; i++) futex_call(word, FUTEX_WAKE, INT32_MAX);
    if (round >= 0) each[round] = (now_ns() - start) / count;
  }
  printf("{");
  print_samples("wake", each, rounds, 1);
  return 0;
}

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  if (strcmp(argv[1], "futex") == 0) return futex_mode(argc, argv);
  if (strcmp(argv[1], "wake") == 0) return wake_mode(argc, argv);
  if (strcmp(argv[1], "create") == 0) return lifecycle(argc, argv, 0);
  if (strcmp(argv[1], "open") == 0) return lifecycle(argc, argv, 1);
  if (strcmp(argv[1], "access") == 0) return access_mode(argc, argv);
  if (strcmp(argv[1], "rules-create") == 0) return rules(argc, argv, 0);
  if (strcmp(argv[1], "rules-open") == 0) return rules(argc, argv, 1);
  if (strcmp(argv[1], "latency") == 0) return latency_mode(argc, argv);
  return 2;
}

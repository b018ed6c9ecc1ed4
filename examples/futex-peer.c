/* Answers Node through a section's word with plain futex calls: waits while
   word 0 is even, then writes the next even value and wakes. Exits on -1.
   Built and run by examples/node-to-c-wait.js: futex-peer <name> */
#include <fcntl.h>
#include <limits.h>
#include <linux/futex.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

static long futex(int32_t* word, int op, int32_t value) {
  return syscall(SYS_futex, word, op, value, NULL, NULL, 0);
}

int main(int argc, char** argv) {
  char path[300];
  if (argc < 2) return 1;
  snprintf(path, sizeof(path), "/%s", argv[1]);
  int fd = shm_open(path, O_RDWR, 0);
  if (fd < 0) return 1;
  int32_t* word = mmap(NULL, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  close(fd);
  if (word == MAP_FAILED) return 1;
  for (;;) {
    int32_t value = __atomic_load_n(word, __ATOMIC_SEQ_CST);
    if (value == -1) return 0;
    if (value % 2 == 0) {
      /* No private flag: Node's waits and wakes on this word are shared ones. */
      futex(word, FUTEX_WAIT, value);
      continue;
    }
    __atomic_store_n(word, value + 1, __ATOMIC_SEQ_CST);
    futex(word, FUTEX_WAKE, INT_MAX);
  }
}

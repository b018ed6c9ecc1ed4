/* Opens a section that Node created, reads its greeting and answers.
   Built and run by examples/node-to-c.js: peer <name> */
#include <stdio.h>
#include <string.h>

#ifdef _WIN32
#include <windows.h>

static char* OpenSection(const char* name) {
  HANDLE mapping = OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE, name);
  if (mapping == NULL) return NULL;
  return (char*)MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0, 128);
}
#else
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

static char* OpenSection(const char* name) {
  char path[300];
  /* POSIX names start with a slash, so "demo" becomes "/demo". */
  snprintf(path, sizeof(path), "/%s", name);
  int fd = shm_open(path, O_RDWR, 0);
  if (fd < 0) return NULL;
  void* view = mmap(NULL, 128, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  /* The mapping outlives its descriptor, so closing here is right whether or not mmap succeeded. */
  close(fd);
  /* MAP_FAILED is not null, and main tests only for NULL. */
  return view == MAP_FAILED ? NULL : (char*)view;
}
#endif

int main(int argc, char** argv) {
  char* view = argc > 1 ? OpenSection(argv[1]) : NULL;
  if (view == NULL) {
    fprintf(stderr, "usage: peer <section name>, and the section must exist\n");
    return 1;
  }
  /* Reads at most bytes 0 to 62, so an unterminated greeting cannot run into the answer at 64. */
  printf("c read: %.63s\n", view);
  fflush(stdout);
  /* Fills bytes 64 to 76, terminator included, within the 128 mapped. */
  strcpy(view + 64, "hello from c");
  return 0;
}

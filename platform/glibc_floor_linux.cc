// The Linux module has to load on glibc 2.28, the oldest Node runs on. The
// linker sends the calls named in CMakeLists.txt (--wrap) here, and these bind
// to the versions that glibc has exported since before then.
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#if defined(__x86_64__)
#define BASE "GLIBC_2.2.5"
#define TIMEDJOIN "GLIBC_2.3.3"
#define SETNAME "GLIBC_2.12"
#elif defined(__aarch64__)
#define BASE "GLIBC_2.17"
#define TIMEDJOIN BASE
#define SETNAME BASE
#elif defined(__arm__)
#define BASE "GLIBC_2.4"
#define TIMEDJOIN BASE
#define SETNAME "GLIBC_2.12"
#endif

extern "C" {
int old_pthread_create(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
int old_pthread_sigmask(int, const sigset_t*, sigset_t*);
int old_pthread_timedjoin_np(pthread_t, void**, const struct timespec*);
int old_dladdr(const void*, Dl_info*);
int old_pthread_attr_setstacksize(pthread_attr_t*, size_t);
int old_pthread_join(pthread_t, void**);
int old_pthread_setname_np(pthread_t, const char*);
void* old_dlsym(void*, const char*);
}
// 2.32 and 2.34 gave these new versions when they moved into libc; the old
// ones are the same functions.
__asm__(".symver old_pthread_create, pthread_create@" BASE);
__asm__(".symver old_pthread_sigmask, pthread_sigmask@" BASE);
__asm__(".symver old_pthread_timedjoin_np, pthread_timedjoin_np@" TIMEDJOIN);
__asm__(".symver old_dladdr, dladdr@" BASE);
__asm__(".symver old_pthread_attr_setstacksize, pthread_attr_setstacksize@" BASE);
__asm__(".symver old_pthread_join, pthread_join@" BASE);
__asm__(".symver old_pthread_setname_np, pthread_setname_np@" SETNAME);
__asm__(".symver old_dlsym, dlsym@" BASE);

extern "C" {

int __wrap_pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*), void* arg) {
  return old_pthread_create(thread, attr, start, arg);
}

int __wrap_pthread_sigmask(int how, const sigset_t* set, sigset_t* previous) {
  return old_pthread_sigmask(how, set, previous);
}

int __wrap_pthread_timedjoin_np(pthread_t thread, void** result, const struct timespec* deadline) {
  return old_pthread_timedjoin_np(thread, result, deadline);
}

int __wrap_dladdr(const void* address, Dl_info* info) { return old_dladdr(address, info); }

int __wrap_pthread_join(pthread_t thread, void** result) { return old_pthread_join(thread, result); }

int __wrap_pthread_setname_np(pthread_t thread, const char* name) {
  return old_pthread_setname_np(thread, name);
}

void* __wrap_dlsym(void* handle, const char* name) { return old_dlsym(handle, name); }

int __wrap_pthread_attr_setstacksize(pthread_attr_t* attr, size_t size) {
  return old_pthread_attr_setstacksize(attr, size);
}

// The static libstdc++ times a condition variable's waits on the monotonic
// clock through this (2.30); before then only the real-time clock could time
// one, so the deadline moves to that clock. Only idle waiter threads time out.
int __wrap_pthread_cond_clockwait(pthread_cond_t* cond, pthread_mutex_t* mutex, clockid_t clock,
                                  const struct timespec* deadline) {
  if (clock == CLOCK_REALTIME) return pthread_cond_timedwait(cond, mutex, deadline);
  struct timespec now, real;
  clock_gettime(clock, &now);
  clock_gettime(CLOCK_REALTIME, &real);
  long long left = (deadline->tv_sec - now.tv_sec) * 1000000000LL + (deadline->tv_nsec - now.tv_nsec);
  if (left < 0) left = 0;
  long long at = real.tv_nsec + left % 1000000000LL;
  real.tv_sec += static_cast<time_t>(left / 1000000000LL + at / 1000000000LL);
  real.tv_nsec = static_cast<long>(at % 1000000000LL);
  return pthread_cond_timedwait(cond, mutex, &real);
}

// Before 2.33 glibc exported no stat functions, only __fxstat and kin behind
// inline callers, so the module makes the system call they came down to. With
// 64-bit file offsets struct stat is the kernel's layout on each of these.
#ifdef SYS_newfstatat
#define FSTATAT SYS_newfstatat
#else
#define FSTATAT SYS_fstatat64
#endif

int __wrap_fstatat64(int fd, const char* path, struct stat* st, int flags) {
  return static_cast<int>(syscall(FSTATAT, fd, path, st, flags));
}

int __wrap_fstat64(int fd, struct stat* st) { return __wrap_fstatat64(fd, "", st, AT_EMPTY_PATH); }

int __wrap_lstat64(const char* path, struct stat* st) {
  return __wrap_fstatat64(AT_FDCWD, path, st, AT_SYMLINK_NOFOLLOW);
}

// The static libstdc++ reads this (2.32) to skip atomics in a single-threaded
// process; saying "not single-threaded" is always right.
char __wrap___libc_single_threaded = 0;
}

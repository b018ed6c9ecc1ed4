// What sections there are on POSIX systems: the regular files of the section
// folder, ours and other programs' alike, less the add-on's temporaries and
// sections of ours whose holders have all died (opening one removes it).
#include "section/section.h"
#include "section/section_lifetime_posix.h"
#include "section/section_path_posix.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

namespace {

// True for a section of ours that nobody holds any more. A file that cannot
// be opened counts as alive: only its holders could tell.
bool IsDeadSection(int folder, const char* file, const struct stat& st) {
  if (!IsOurs(st)) return false;
  // Non-blocking, so that a FIFO put under the name meanwhile cannot stall us.
  int fd = openat(folder, file, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat opened;
  bool dead = fstat(fd, &opened) == 0 && opened.st_dev == st.st_dev && opened.st_ino == st.st_ino &&
              !IsHeld(fd);
  close(fd);
  return dead;
}

bool IsTemporary(const char* file) {
  return strncmp(file, kTemporaryPrefix, sizeof(kTemporaryPrefix) - 1) == 0;
}

}  // namespace

int StatSection(const char* name, uint64_t* size) {
  char path[kSectionPathSize];
  if (!SectionPath(name, path)) return -1;
  const char* file = path + sizeof(kSectionDir) - 1;
  struct stat st;
  if (lstat(path, &st) != 0) return errno == ENOENT ? 0 : -1;
  // Whatever else has the name (a folder, a FIFO, a link) no open would take.
  if (!S_ISREG(st.st_mode) || IsTemporary(file) || IsDeadSection(AT_FDCWD, path, st)) return 0;
  *size = static_cast<uint64_t>(st.st_size);
  return 1;
}

bool ListSections(std::vector<SectionInfo>* sections) {
  DIR* folder = opendir(kSectionDir);
  if (folder == nullptr) return false;
  int fd = dirfd(folder);
  errno = 0;
  while (struct dirent* entry = readdir(folder)) {
    const char* file = entry->d_name;
    struct stat st;
    // A file that went meanwhile is simply not listed.
    bool listed = !IsTemporary(file) && file[0] != '\0' &&
                  fstatat(fd, file, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
                  faccessat(fd, file, R_OK | W_OK, AT_EACCESS) == 0 && !IsDeadSection(fd, file, st);
    if (listed) sections->push_back(SectionInfo{file, static_cast<uint64_t>(st.st_size)});
    errno = 0;
  }
  int error = errno;
  closedir(folder);
  if (error != 0) {
    errno = error;
    return false;
  }
  std::sort(sections->begin(), sections->end(),
            [](const SectionInfo& a, const SectionInfo& b) { return a.name < b.name; });
  return true;
}

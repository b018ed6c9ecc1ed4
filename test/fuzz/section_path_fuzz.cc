// libFuzzer target: the name check of the POSIX backend on arbitrary bytes.
// A name it accepts must give a path with exactly one component under
// /dev/shm/, the name itself less its leading slashes; a name it refuses must
// be one that shm_open's rules refuse, with the matching error.
#include <errno.h>
#include <limits.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "section/section_path_posix.h"

namespace {

void Require(bool holds, const char* what) {
  if (holds) return;
  std::fprintf(stderr, "SectionPath: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The name ends at its first NUL, as the constructor hands it over.
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  const std::string name = bytes.c_str();
  const std::string bare = name.substr(name.find_first_not_of('/') == std::string::npos
                                           ? name.size() : name.find_first_not_of('/'));
  const bool invalid = bare.empty() || bare.find('/') != std::string::npos || bare == "." || bare == "..";

  // On the heap at its exact size, so that a write past it is caught.
  auto* path = reinterpret_cast<char(*)[kSectionPathSize]>(new char[kSectionPathSize]);
  std::memset(*path, 0x55, kSectionPathSize);
  errno = 0;
  const bool accepted = SectionPath(bytes.c_str(), *path);
  if (accepted) {
    Require(!invalid && bare.size() <= NAME_MAX, "accepted a name that is not one file name");
    const std::string made(*path, strnlen(*path, kSectionPathSize));
    Require(made.size() < kSectionPathSize, "path is not terminated within its buffer");
    Require(made.compare(0, 9, "/dev/shm/") == 0, "path is not under /dev/shm/");
    const std::string component = made.substr(9);
    Require(!component.empty() && component.find('/') == std::string::npos && component != "." &&
                component != "..",
            "path has other than one component");
    Require(component == bare, "path names another file than the name");
  } else {
    Require(invalid ? errno == EINVAL : errno == ENAMETOOLONG && bare.size() > NAME_MAX,
            "refused a valid name, or with the wrong error");
    for (size_t i = 0; i < kSectionPathSize; i++) Require((*path)[i] == 0x55, "wrote to the path on failure");
  }
  delete[] reinterpret_cast<char*>(path);
  return 0;
}

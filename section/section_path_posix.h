// How the POSIX backend turns a section name into the path of its file. Only
// section_posix.cc and the fuzz target use it.
#ifndef VESNARA_SECTION_PATH_POSIX_H_
#define VESNARA_SECTION_PATH_POSIX_H_

#include <limits.h>
#include <stddef.h>

// The folder that holds every section, with its trailing slash.
constexpr char kSectionDir[] = "/dev/shm/";

// Room for the folder, the longest name it takes, and the NUL.
constexpr size_t kSectionPathSize = sizeof(kSectionDir) + NAME_MAX;

// Builds the path of a name with shm_open's rules: leading slashes are
// dropped and what is left must be one file name. Sets errno and fails
// otherwise, leaving `path` untouched.
bool SectionPath(const char* name, char (&path)[kSectionPathSize]);

#endif  // VESNARA_SECTION_PATH_POSIX_H_

// The platform boundary: the few operations on named shared-memory sections
// that the SharedMemory class needs. Each platform file (section_posix.cc,
// section_win32.cc) implements all of them; nothing here names a system type.
#ifndef VESNARA_SECTION_H_
#define VESNARA_SECTION_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// An open section; null stands for none.
using SectionHandle = void*;

// Creates the named section with `size` bytes, or opens the existing one of
// that name; with `create` false only opens an existing one. Returns null with
// the thread's last system error set on failure.
SectionHandle OpenSection(const char* name, uint32_t size, bool create);

// Maps a read/write view of the first `size` bytes (0: the whole section) and
// stores the number of bytes mapped in `*mappedSize`. Returns null with the
// last system error set on failure; a view longer than the section fails.
// Views of one section may share an address; each is unmapped on its own.
void* MapView(SectionHandle section, uint32_t size, size_t* mappedSize);

// Unmaps a view that MapView gave for `section`. Returns false with the last
// system error set.
bool UnmapView(SectionHandle section, void* view, size_t mappedSize);

// Closes a handle from OpenSection; when this was the section's last holder,
// the section and its name are gone. Returns false with the last system error
// set on failure.
bool CloseSection(SectionHandle section, const char* name);

// The steps above that can fail, each with its own system call.
enum class SectionStep { kCreate, kOpen, kMap, kUnmap, kClose };

// The name of the system call behind `step` on this system ("shm_open",
// "MapViewOfFile"...), which a failure reports beside its error. Never fails.
const char* SectionCallName(SectionStep step);

// Creates the named section with `size` bytes, held as OpenSection holds a
// section it made, only when no section has the name. Fails with the last
// system error set, EEXIST or ERROR_ALREADY_EXISTS when the name exists, and
// then leaves that section as it was. Of many callers, in any processes, at
// most one succeeds for a name.
SectionHandle CreateSectionExclusive(const char* name, uint32_t size);

// A section as the system keeps it: its name as OpenSection takes it, and its
// size in bytes.
struct SectionInfo {
  std::string name;
  uint64_t size;
};

// The rest is defined in section_list_posix.cc and section_list_win32.cc.

// Gives 1 and the section's size when a section has the name, 0 when none
// has, and -1 with the last system error set on failure.
int StatSection(const char* name, uint64_t* size);

// Puts in `sections`, sorted by name, the sections this process could open by
// name; the add-on's own temporary files are not among them. Returns false
// with the last system error set on failure.
bool ListSections(std::vector<SectionInfo>* sections);

// Writes `text` and a line end to standard output through the add-on's own
// stream. Never fails: once a write fails, this and every later line is dropped.
void WriteStandardOutputLine(const char* text);

#endif  // VESNARA_SECTION_H_

// Windows sections: named file mappings backed by the paging file. A section
// lives while some process holds a handle or a view of it; the system owns
// the rules for names and their namespaces.
#include "section/section.h"
#include "system_error_text.h"

#include <windows.h>

#include <atomic>
#include <string>

namespace {

std::atomic<bool> standardOutputFailed{false};

}  // namespace

SectionHandle OpenSection(const char* name, uint32_t size, bool create) {
  // An existing name yields the existing section, whatever its size.
  if (create) return CreateFileMappingA(INVALID_HANDLE_VALUE, NULL, PAGE_READWRITE, 0, size, name);
  return OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE, name);
}

SectionHandle CreateSectionExclusive(const char* name, uint32_t size) {
  // The system creates or finds the name in one step; only its status tells
  // which it did, so set it apart from any earlier error.
  SetLastError(ERROR_SUCCESS);
  HANDLE section = CreateFileMappingA(INVALID_HANDLE_VALUE, NULL, PAGE_READWRITE, 0, size, name);
  if (section != NULL && GetLastError() == ERROR_ALREADY_EXISTS) {
    CloseHandle(section);
    SetLastError(ERROR_ALREADY_EXISTS);
    return NULL;
  }
  return section;
}

void* MapView(SectionHandle section, uint32_t size, size_t* mappedSize) {
  void* view = MapViewOfFile(section, FILE_MAP_ALL_ACCESS, 0, 0, size);
  // Unmapping needs only the address, so 0 for a whole section is fine here.
  if (view != NULL) *mappedSize = size;
  return view;
}

bool UnmapView(SectionHandle /*section*/, void* view, size_t /*mappedSize*/) {
  return UnmapViewOfFile(view) != 0;
}

bool CloseSection(SectionHandle section, const char* /*name*/) {
  return CloseHandle(section) != 0;
}

const char* SectionCallName(SectionStep step) {
  switch (step) {
    case SectionStep::kCreate: return "CreateFileMappingA";
    case SectionStep::kOpen: return "OpenFileMappingA";
    case SectionStep::kMap: return "MapViewOfFile";
    case SectionStep::kUnmap: return "UnmapViewOfFile";
    default: return "CloseHandle";
  }
}

void WriteStandardOutputLine(const char* text) {
  if (standardOutputFailed.load()) return;
  // One write keeps the line whole next to the host's own output.
  std::string line(text);
  line += "\r\n";
  HANDLE output = GetStdHandle(STD_OUTPUT_HANDLE);
  DWORD written = 0;
  if (output == NULL || output == INVALID_HANDLE_VALUE ||
      !WriteFile(output, line.data(), static_cast<DWORD>(line.size()), &written, NULL) ||
      written != line.size()) {
    standardOutputFailed.store(true);
  }
}

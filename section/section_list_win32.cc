// What sections there are on Windows: the section objects of this session's
// namespace and of the global one. Neither a section's size nor the objects
// of a namespace have a documented call, so both come from ntdll, looked up
// at run time; a view's VirtualQuery gives only whole pages.
#include "section/section.h"

#include <windows.h>
#include <winternl.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <string>
#include <vector>

namespace {

// ntdll's SECTION_BASIC_INFORMATION: Size is the section's maximum size.
struct SectionBasics {
  void* baseAddress;
  ULONG attributes;
  LARGE_INTEGER size;
};

// ntdll's OBJECT_DIRECTORY_INFORMATION; the strings follow in the buffer.
struct DirectoryEntry {
  UNICODE_STRING name;
  UNICODE_STRING typeName;
};

const int kSectionBasicInformation = 0;
const ACCESS_MASK kDirectoryQuery = 0x0001;
const ACCESS_MASK kDirectoryTraverse = 0x0002;
const NTSTATUS kNoMoreEntries = static_cast<NTSTATUS>(0x8000001AL);
const NTSTATUS kBufferTooSmall = static_cast<NTSTATUS>(0xC0000023L);

using QuerySection = NTSTATUS(NTAPI*)(HANDLE, int, void*, SIZE_T, SIZE_T*);
using OpenObject = NTSTATUS(NTAPI*)(HANDLE*, ACCESS_MASK, OBJECT_ATTRIBUTES*);
using QueryDirectory = NTSTATUS(NTAPI*)(HANDLE, void*, ULONG, BOOLEAN, BOOLEAN, ULONG*, ULONG*);
using StatusToError = ULONG(NTAPI*)(NTSTATUS);

struct Ntdll {
  QuerySection querySection;
  OpenObject openDirectory;
  QueryDirectory queryDirectory;
  OpenObject openSection;
  StatusToError statusToError;
};

template <typename Function>
Function Find(HMODULE module, const char* name) {
  return reinterpret_cast<Function>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}

// ntdll is in every process from its start, so its entries never change.
const Ntdll& Functions() {
  static const Ntdll found = [] {
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    Ntdll each{};
    if (ntdll == NULL) return each;
    each.querySection = Find<QuerySection>(ntdll, "NtQuerySection");
    each.openDirectory = Find<OpenObject>(ntdll, "NtOpenDirectoryObject");
    each.queryDirectory = Find<QueryDirectory>(ntdll, "NtQueryDirectoryObject");
    each.openSection = Find<OpenObject>(ntdll, "NtOpenSection");
    each.statusToError = Find<StatusToError>(ntdll, "RtlNtStatusToDosError");
    return each;
  }();
  return found;
}

// Sets the last error from an NTSTATUS and fails.
bool Fail(NTSTATUS status) {
  const Ntdll& nt = Functions();
  SetLastError(nt.statusToError != nullptr ? nt.statusToError(status) : ERROR_GEN_FAILURE);
  return false;
}

bool SizeOf(HANDLE section, uint64_t* size) {
  const Ntdll& nt = Functions();
  if (nt.querySection == nullptr) {
    SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
    return false;
  }
  SectionBasics basics{};
  SIZE_T returned = 0;
  NTSTATUS status = nt.querySection(section, kSectionBasicInformation, &basics, sizeof(basics), &returned);
  if (status < 0) return Fail(status);
  *size = static_cast<uint64_t>(basics.size.QuadPart);
  return true;
}

std::string Utf8(const UNICODE_STRING& text) {
  int units = static_cast<int>(text.Length / sizeof(WCHAR));
  int length = WideCharToMultiByte(CP_UTF8, 0, text.Buffer, units, NULL, 0, NULL, NULL);
  std::string bytes(length > 0 ? static_cast<size_t>(length) : 0, '\0');
  if (length > 0) WideCharToMultiByte(CP_UTF8, 0, text.Buffer, units, &bytes[0], length, NULL, NULL);
  return bytes;
}

bool IsSectionType(const UNICODE_STRING& type) {
  static const wchar_t kSection[] = L"Section";
  return type.Length == (sizeof(kSection) - sizeof(wchar_t)) &&
         memcmp(type.Buffer, kSection, type.Length) == 0;
}

// Adds the sections of the object folder `path` that this process can open
// as the SharedMemory constructor does, their names after `prefix`. A folder
// this process may not look into adds nothing.
bool ListFolder(const wchar_t* path, const char* prefix, std::vector<SectionInfo>* sections) {
  const Ntdll& nt = Functions();
  if (nt.openDirectory == nullptr || nt.queryDirectory == nullptr || nt.openSection == nullptr) {
    SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
    return false;
  }
  UNICODE_STRING name;
  name.Buffer = const_cast<wchar_t*>(path);
  name.Length = static_cast<USHORT>(wcslen(path) * sizeof(wchar_t));
  name.MaximumLength = name.Length;
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE, NULL, NULL);
  HANDLE folder = NULL;
  NTSTATUS status = nt.openDirectory(&folder, kDirectoryQuery | kDirectoryTraverse, &attributes);
  if (status < 0) return true;
  // One entry per call: wine answers no other way, and Windows gives them in
  // the same order either way.
  std::vector<char> buffer(4096);
  ULONG context = 0;
  bool restart = true;
  for (;;) {
    ULONG returned = 0;
    status = nt.queryDirectory(folder, buffer.data(), static_cast<ULONG>(buffer.size()), TRUE,
                               restart ? TRUE : FALSE, &context, &returned);
    if (status == kBufferTooSmall && buffer.size() < (1u << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (status == kNoMoreEntries) break;
    if (status < 0) {
      CloseHandle(folder);
      return Fail(status);
    }
    restart = false;
    const DirectoryEntry* entry = reinterpret_cast<const DirectoryEntry*>(buffer.data());
    if (!IsSectionType(entry->typeName)) continue;
    UNICODE_STRING entryName = entry->name;
    OBJECT_ATTRIBUTES relative;
    InitializeObjectAttributes(&relative, &entryName, 0, folder, NULL);
    HANDLE section = NULL;
    // One that went meanwhile, or that this process may not map, is not listed.
    if (nt.openSection(&section, FILE_MAP_ALL_ACCESS, &relative) < 0) continue;
    uint64_t size = 0;
    bool sized = SizeOf(section, &size);
    CloseHandle(section);
    if (sized) sections->push_back(SectionInfo{prefix + Utf8(entry->name), size});
  }
  CloseHandle(folder);
  return true;
}

}  // namespace

int StatSection(const char* name, uint64_t* size) {
  HANDLE section = OpenFileMappingA(SECTION_QUERY | SECTION_MAP_READ, FALSE, name);
  if (section == NULL) {
    DWORD error = GetLastError();
    // No such name, no such namespace, or an object of another kind.
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND || error == ERROR_INVALID_HANDLE)
      return 0;
    return -1;
  }
  bool sized = SizeOf(section, size);
  DWORD error = GetLastError();
  CloseHandle(section);
  SetLastError(error);
  return sized ? 1 : -1;
}

bool ListSections(std::vector<SectionInfo>* sections) {
  DWORD session = 0;
  if (!ProcessIdToSessionId(GetCurrentProcessId(), &session)) return false;
  // Session 0's own namespace is the global one.
  if (session != 0) {
    wchar_t local[64];
    swprintf(local, sizeof(local) / sizeof(local[0]), L"\\Sessions\\%lu\\BaseNamedObjects",
             static_cast<unsigned long>(session));
    if (!ListFolder(local, "", sections)) return false;
  }
  if (!ListFolder(L"\\BaseNamedObjects", session != 0 ? "Global\\" : "", sections)) return false;
  std::sort(sections->begin(), sections->end(),
            [](const SectionInfo& a, const SectionInfo& b) { return a.name < b.name; });
  return true;
}

// Windows system errors: GetLastError, worded by FormatMessageA and named as
// Node names the POSIX error closest to each.
#include "system_error_text.h"

#include <windows.h>

#include <cstring>

namespace {

struct CodeName {
  DWORD number;
  const char* name;
};

// The errors a section, a view, a wait object or a thread can meet, and the
// file errors a name can give; anything else is "UNKNOWN", as Node has it.
const CodeName kCodeNames[] = {
    {ERROR_FILE_NOT_FOUND, "ENOENT"},
    {ERROR_PATH_NOT_FOUND, "ENOENT"},
    {ERROR_INVALID_NAME, "ENOENT"},
    {ERROR_BAD_PATHNAME, "ENOENT"},
    {ERROR_TOO_MANY_OPEN_FILES, "EMFILE"},
    {ERROR_ACCESS_DENIED, "EACCES"},
    {ERROR_NOACCESS, "EACCES"},
    {ERROR_INVALID_HANDLE, "EBADF"},
    {ERROR_NOT_ENOUGH_MEMORY, "ENOMEM"},
    {ERROR_OUTOFMEMORY, "ENOMEM"},
    {ERROR_COMMITMENT_LIMIT, "ENOMEM"},
    {ERROR_NO_SYSTEM_RESOURCES, "ENOMEM"},
    {ERROR_NONPAGED_SYSTEM_RESOURCES, "ENOMEM"},
    {ERROR_PAGED_SYSTEM_RESOURCES, "ENOMEM"},
    {ERROR_WORKING_SET_QUOTA, "ENOMEM"},
    {ERROR_NOT_ENOUGH_QUOTA, "ENOMEM"},
    {ERROR_INVALID_PARAMETER, "EINVAL"},
    {ERROR_INVALID_DATA, "EINVAL"},
    {ERROR_INVALID_FLAGS, "EINVAL"},
    {ERROR_INVALID_ADDRESS, "EINVAL"},
    {ERROR_MAPPED_ALIGNMENT, "EINVAL"},
    {ERROR_INSUFFICIENT_BUFFER, "EINVAL"},
    {ERROR_WRITE_PROTECT, "EROFS"},
    {ERROR_SHARING_VIOLATION, "EBUSY"},
    {ERROR_LOCK_VIOLATION, "EBUSY"},
    {ERROR_BUSY, "EBUSY"},
    {ERROR_USER_MAPPED_FILE, "EBUSY"},
    {ERROR_HANDLE_DISK_FULL, "ENOSPC"},
    {ERROR_DISK_FULL, "ENOSPC"},
    {ERROR_NOT_SUPPORTED, "ENOTSUP"},
    {ERROR_CALL_NOT_IMPLEMENTED, "ENOSYS"},
    {ERROR_FILE_EXISTS, "EEXIST"},
    {ERROR_ALREADY_EXISTS, "EEXIST"},
    {ERROR_FILENAME_EXCED_RANGE, "ENAMETOOLONG"},
    {ERROR_DIRECTORY, "ENOTDIR"},
    {ERROR_DIR_NOT_EMPTY, "ENOTEMPTY"},
    {ERROR_BROKEN_PIPE, "EPIPE"},
    {ERROR_NO_DATA, "EPIPE"},
    {ERROR_SEM_TIMEOUT, "ETIMEDOUT"},
    {WAIT_TIMEOUT, "ETIMEDOUT"},
    {ERROR_TIMEOUT, "ETIMEDOUT"},
    // A full list of waiters: one may succeed once others have left.
    {ERROR_TOO_MANY_POSTS, "EAGAIN"},
    {ERROR_MAX_THRDS_REACHED, "EAGAIN"},
    {ERROR_OPERATION_ABORTED, "ECANCELED"},
    {ERROR_REQUEST_ABORTED, "ECANCELED"},
    {ERROR_PRIVILEGE_NOT_HELD, "EPERM"},
};

// The numbers Node's own errors carry on Windows for the names above (libuv's),
// so that util.getSystemErrorName() reads them back.
const struct {
  const char* name;
  int number;
} kNodeNumbers[] = {
    {"EACCES", -4092},    {"EAGAIN", -4088},    {"EBADF", -4083},     {"EBUSY", -4082},
    {"ECANCELED", -4081}, {"EEXIST", -4075},    {"EINVAL", -4071},    {"EMFILE", -4066},
    {"ENAMETOOLONG", -4064}, {"ENOENT", -4058}, {"ENOMEM", -4057},    {"ENOSPC", -4055},
    {"ENOSYS", -4054},    {"ENOTDIR", -4052},   {"ENOTEMPTY", -4051}, {"ENOTSUP", -4049},
    {"EPERM", -4048},     {"EPIPE", -4047},     {"EROFS", -4043},     {"ETIMEDOUT", -4039},
};

const int kUnknownNumber = -4094;

int NodeNumber(const char* name) {
  for (const auto& each : kNodeNumbers) {
    if (std::strcmp(each.name, name) == 0) return each.number;
  }
  return kUnknownNumber;
}

}  // namespace

const char* SystemErrorCode(unsigned long number) {
  for (const CodeName& each : kCodeNames) {
    if (each.number == number) return each.name;
  }
  return "UNKNOWN";
}

SystemError GetLastSystemError() {
  DWORD number = GetLastError();
  const char* code = SystemErrorCode(number);
  SystemError error{std::string(), code, NodeNumber(code)};
  if (number == 0) return error;
  char* buffer = NULL;
  DWORD length = FormatMessageA(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      NULL, number, MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), reinterpret_cast<LPSTR>(&buffer), 0,
      NULL);
  if (length != 0) error.text.assign(buffer, length);
  LocalFree(buffer);
  TrimWhitespace(error.text);
  return error;
}

std::string GetLastErrorText() { return GetLastSystemError().text; }

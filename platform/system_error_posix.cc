// POSIX system errors: errno, worded by strerror_r and named as Node names them.
#include "system_error_text.h"

#include <errno.h>
#include <string.h>

namespace {

// Aliases that share a value with a name below (EWOULDBLOCK, EDEADLOCK,
// ENOTSUP on Linux) would be duplicate cases, so only the names Node prints
// are listed.
#define VESNARA_ERRNO_NAME(name) \
  case name:                     \
    return #name;

const char* NameOf(int number) {
  switch (number) {
    VESNARA_ERRNO_NAME(E2BIG)
    VESNARA_ERRNO_NAME(EACCES)
    VESNARA_ERRNO_NAME(EADDRINUSE)
    VESNARA_ERRNO_NAME(EADDRNOTAVAIL)
    VESNARA_ERRNO_NAME(EAFNOSUPPORT)
    VESNARA_ERRNO_NAME(EAGAIN)
    VESNARA_ERRNO_NAME(EALREADY)
    VESNARA_ERRNO_NAME(EBADF)
    VESNARA_ERRNO_NAME(EBUSY)
    VESNARA_ERRNO_NAME(ECANCELED)
    VESNARA_ERRNO_NAME(ECHILD)
    VESNARA_ERRNO_NAME(ECONNABORTED)
    VESNARA_ERRNO_NAME(ECONNREFUSED)
    VESNARA_ERRNO_NAME(ECONNRESET)
    VESNARA_ERRNO_NAME(EDEADLK)
    VESNARA_ERRNO_NAME(EDESTADDRREQ)
    VESNARA_ERRNO_NAME(EDOM)
    VESNARA_ERRNO_NAME(EDQUOT)
    VESNARA_ERRNO_NAME(EEXIST)
    VESNARA_ERRNO_NAME(EFAULT)
    VESNARA_ERRNO_NAME(EFBIG)
    VESNARA_ERRNO_NAME(EHOSTUNREACH)
    VESNARA_ERRNO_NAME(EIDRM)
    VESNARA_ERRNO_NAME(EILSEQ)
    VESNARA_ERRNO_NAME(EINPROGRESS)
    VESNARA_ERRNO_NAME(EINTR)
    VESNARA_ERRNO_NAME(EINVAL)
    VESNARA_ERRNO_NAME(EIO)
    VESNARA_ERRNO_NAME(EISCONN)
    VESNARA_ERRNO_NAME(EISDIR)
    VESNARA_ERRNO_NAME(ELOOP)
    VESNARA_ERRNO_NAME(EMFILE)
    VESNARA_ERRNO_NAME(EMLINK)
    VESNARA_ERRNO_NAME(EMSGSIZE)
    VESNARA_ERRNO_NAME(ENAMETOOLONG)
    VESNARA_ERRNO_NAME(ENETDOWN)
    VESNARA_ERRNO_NAME(ENETUNREACH)
    VESNARA_ERRNO_NAME(ENFILE)
    VESNARA_ERRNO_NAME(ENOBUFS)
    VESNARA_ERRNO_NAME(ENODEV)
    VESNARA_ERRNO_NAME(ENOENT)
    VESNARA_ERRNO_NAME(ENOEXEC)
    VESNARA_ERRNO_NAME(ENOLCK)
    VESNARA_ERRNO_NAME(ENOMEM)
    VESNARA_ERRNO_NAME(ENOSPC)
    VESNARA_ERRNO_NAME(ENOSYS)
    VESNARA_ERRNO_NAME(ENOTCONN)
    VESNARA_ERRNO_NAME(ENOTDIR)
    VESNARA_ERRNO_NAME(ENOTEMPTY)
    VESNARA_ERRNO_NAME(ENOTSOCK)
    VESNARA_ERRNO_NAME(EOPNOTSUPP)
    VESNARA_ERRNO_NAME(ENOTTY)
    VESNARA_ERRNO_NAME(ENXIO)
    VESNARA_ERRNO_NAME(EOVERFLOW)
    VESNARA_ERRNO_NAME(EPERM)
    VESNARA_ERRNO_NAME(EPIPE)
    VESNARA_ERRNO_NAME(EPROTO)
    VESNARA_ERRNO_NAME(ERANGE)
    VESNARA_ERRNO_NAME(EROFS)
    VESNARA_ERRNO_NAME(ESPIPE)
    VESNARA_ERRNO_NAME(ESRCH)
    VESNARA_ERRNO_NAME(ESTALE)
    VESNARA_ERRNO_NAME(ETIMEDOUT)
    VESNARA_ERRNO_NAME(ETXTBSY)
    VESNARA_ERRNO_NAME(EXDEV)
    default:
      return "UNKNOWN";
  }
}

#undef VESNARA_ERRNO_NAME

}  // namespace

const char* SystemErrorCode(unsigned long number) {
  return NameOf(static_cast<int>(number));
}

// libuv's number for an error with no name, on every system.
const int kUnknownNumber = -4094;

SystemError GetLastSystemError() {
  int number = errno;
  // Node's numbers on POSIX are the errno values, negated.
  SystemError error{std::string(), NameOf(number), number != 0 ? -number : kUnknownNumber};
  if (number == 0) return error;
  char buffer[256];
  error.text = strerror_r(number, buffer, sizeof(buffer));
  TrimWhitespace(error.text);
  return error;
}

std::string GetLastErrorText() { return GetLastSystemError().text; }

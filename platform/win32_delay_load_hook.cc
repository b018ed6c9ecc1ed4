// Binds the delay-loaded Node-API imports to the executable that hosts the
// module, whatever its file name, instead of loading some node.exe from disk.
#include <windows.h>

// Declares the hook without const, as mingw does, so one definition suits
// both mingw's and MSVC's delayimp.h.
#define DELAYIMP_INSECURE_WRITABLE_HOOKS
#include <delayimp.h>
#include <string.h>

namespace {

FARPROC WINAPI NotifyHook(unsigned notification, PDelayLoadInfo info) {
  if (notification != dliNotePreLoadLibrary) return NULL;
  if (_stricmp(info->szDll, "node.exe") != 0) return NULL;
  return reinterpret_cast<FARPROC>(GetModuleHandleA(NULL));
}

}  // namespace

// Linked into the module itself, so the linker never takes the default.
extern "C" {
PfnDliHook __pfnDliNotifyHook2 = NotifyHook;
}

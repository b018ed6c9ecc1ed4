// The vesnara/sections functions (sections_binding.cc): what sections exist,
// their sizes, and a create that never joins an existing one.
#ifndef VESNARA_SECTIONS_BINDING_H_
#define VESNARA_SECTIONS_BINDING_H_

#include <napi.h>

// True, once, when the SharedMemory being constructed on this thread comes
// from create(): it must make a new section, never join one. Never fails.
bool TakeExclusiveCreate();

// Puts stat, list and create on `exports`, in an object under the key
// Symbol.for('vesnara.sections'). Leaves an exception pending on failure.
void InitSections(Napi::Env env, Napi::Object exports);

#endif  // VESNARA_SECTIONS_BINDING_H_

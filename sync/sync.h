// What the SharedMemory class tells the wait and notify functions (sync.cc):
// which views of sections this process has mapped, and the second entry.
#ifndef VESNARA_SYNC_H_
#define VESNARA_SYNC_H_

#include <napi.h>

#include <cstddef>

// Counts one more object using the view at `address`, of `length` bytes, of
// the section `name`. Views of one mapping share an entry. Never fails.
void RememberView(void* address, size_t length, const char* name);

// Counts one object fewer; with the last one, ends the pending waits that are
// still on the view, which then touch it no more. Call before unmapping.
// Never fails.
void ForgetView(void* address, size_t length);

// Rejects the pending waits of this environment on arrays over `buffer`,
// whose memory is the view at `address`. Never fails.
void RejectWaitsOn(napi_env env, napi_value buffer, void* address);

// Puts wait, waitAsync and notify on `exports`, in an object under the key
// Symbol.for('vesnara.sync'). Leaves an exception pending on failure.
void InitSync(Napi::Env env, Napi::Object exports);

#endif  // VESNARA_SYNC_H_

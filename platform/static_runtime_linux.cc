// Linked into the module whose libstdc++ is static, and so its own: the
// runtime's memory goes with the module. Node unloads it once no environment
// uses it, and the emergency exception pool (about 71 KiB, never thrown into
// here) would otherwise stay behind at each unload.
namespace __gnu_cxx {
void __freeres() noexcept;
}

namespace {

__attribute__((destructor)) void FreeStaticRuntime() { __gnu_cxx::__freeres(); }

}  // namespace

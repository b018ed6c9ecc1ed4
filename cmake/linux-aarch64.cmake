# Cross-builds the Linux arm64 module and watcher.
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(VESNARA_TRIPLET aarch64-linux-gnu)
set(VESNARA_QEMU aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/linux-gnu.cmake)

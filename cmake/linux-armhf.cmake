# Cross-builds the Linux 32-bit arm module and watcher (ARMv7, hard float),
# for the armv7l builds of Node.
set(CMAKE_SYSTEM_PROCESSOR armv7l)
set(VESNARA_TRIPLET arm-linux-gnueabihf)
set(VESNARA_QEMU arm)
include(${CMAKE_CURRENT_LIST_DIR}/linux-gnu.cmake)

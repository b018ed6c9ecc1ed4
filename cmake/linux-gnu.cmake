# Shared by the Linux cross toolchain files, which set VESNARA_TRIPLET (as
# Debian's cross compilers name it), VESNARA_QEMU and CMAKE_SYSTEM_PROCESSOR
# first. The target's libraries, libc.a for the static watcher among them,
# come from Debian's cross libc6-dev under /usr/<triplet>.
set(CMAKE_SYSTEM_NAME Linux)

set(CMAKE_C_COMPILER ${VESNARA_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${VESNARA_TRIPLET}-g++)
find_program(CMAKE_AR ${VESNARA_TRIPLET}-ar REQUIRED)
find_program(CMAKE_RANLIB ${VESNARA_TRIPLET}-ranlib REQUIRED)

set(CMAKE_FIND_ROOT_PATH /usr/${VESNARA_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)

# Lets CTest run the target's programs here.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-${VESNARA_QEMU} -L /usr/${VESNARA_TRIPLET})

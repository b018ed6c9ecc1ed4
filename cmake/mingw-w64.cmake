# Shared by the mingw-w64 toolchain files, which set VESNARA_MINGW (the
# target triplet) and CMAKE_SYSTEM_PROCESSOR first. The -posix compilers:
# node-addon-api needs std::mutex.
set(CMAKE_SYSTEM_NAME Windows)

set(CMAKE_C_COMPILER ${VESNARA_MINGW}-gcc-posix)
set(CMAKE_CXX_COMPILER ${VESNARA_MINGW}-g++-posix)
set(CMAKE_RC_COMPILER ${VESNARA_MINGW}-windres)
find_program(CMAKE_AR ${VESNARA_MINGW}-ar REQUIRED)
find_program(CMAKE_RANLIB ${VESNARA_MINGW}-ranlib REQUIRED)
find_program(CMAKE_DLLTOOL ${VESNARA_MINGW}-dlltool REQUIRED)

set(CMAKE_FIND_ROOT_PATH /usr/${VESNARA_MINGW})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)

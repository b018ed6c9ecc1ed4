# Cross-builds the Windows x64 module on Linux with mingw-w64.
set(CMAKE_SYSTEM_PROCESSOR AMD64)
set(VESNARA_MINGW x86_64-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64.cmake)

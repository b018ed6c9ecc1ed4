# Cross-builds the Windows x86 module on Linux with mingw-w64.
set(CMAKE_SYSTEM_PROCESSOR x86)
set(VESNARA_MINGW i686-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64.cmake)

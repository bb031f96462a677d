# Cross build of the 32-bit Windows DLL with Debian's MinGW-w64 (the POSIX thread model,
# which the C++ runtime needs for std::mutex).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)

set(STROVA_MINGW_PREFIX i686-w64-mingw32)
set(CMAKE_C_COMPILER ${STROVA_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${STROVA_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${STROVA_MINGW_PREFIX}-windres)
set(CMAKE_AR ${STROVA_MINGW_PREFIX}-gcc-ar-posix CACHE FILEPATH "")
set(CMAKE_RANLIB ${STROVA_MINGW_PREFIX}-gcc-ranlib-posix CACHE FILEPATH "")

set(CMAKE_FIND_ROOT_PATH /usr/${STROVA_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Programs run under Wine; wine finds nothing of the C++ runtime, so link it in.
set(CMAKE_CROSSCOMPILING_EMULATOR wine CACHE STRING "")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")
# No -msse2 for the whole tree: the decoder picks its vector forms by the processor check at
# run time, and only their own files are built for SSE2 and AVX2.

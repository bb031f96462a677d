# The 32-bit Windows build: the library's source tree as strova.dll on the real Win32
# services, its unit tests (run under Wine by CTest) and the Windows host test program.
# The peers, tools, benchmarks and fuzz targets stay Linux programs.

set(STROVA_WIN_DEPS_DIR "${CMAKE_SOURCE_DIR}/build-win-deps" CACHE PATH
    "Where scripts/build_windows_deps.sh put libswscale and libavutil for Windows")
set(STROVA_WIN_DEPS_PREFIX "${STROVA_WIN_DEPS_DIR}/prefix")
if(NOT EXISTS "${STROVA_WIN_DEPS_PREFIX}/lib/pkgconfig/libswscale.pc")
  message(FATAL_ERROR
    "libswscale for Windows is missing in ${STROVA_WIN_DEPS_PREFIX}: Debian packages none, so "
    "build it from Debian's ffmpeg source package first with "
    "'bash scripts/build_windows_deps.sh ${STROVA_WIN_DEPS_DIR}' "
    "(or run scripts/build_windows.sh, which does it)")
endif()
# Only the cross-built libraries; the build machine's own must never be picked up.
set(ENV{PKG_CONFIG_LIBDIR} "${STROVA_WIN_DEPS_PREFIX}/lib/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")
list(APPEND CMAKE_FIND_ROOT_PATH "${STROVA_WIN_DEPS_PREFIX}")

add_compile_definitions(WIN32_LEAN_AND_MEAN NOMINMAX _WIN32_WINNT=0x0601)
# The system hands threads and callbacks a stack aligned to 4 bytes only; SSE spills need 16.
add_compile_options(-mstackrealign)

# Programs beside the DLL, so that Wine finds it when they load it.
set(CMAKE_RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)

# A DLL goes out without its debug information, which is most of its size; that stays beside
# it in NAME.dll.debug, where a debugger finds it through the DLL's debug link. Called where
# the target is made, as CMake wants for a step after the link.
find_program(STROVA_OBJCOPY NAMES ${STROVA_MINGW_PREFIX}-objcopy REQUIRED)
function(strova_split_debug_information target)
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${STROVA_OBJCOPY} --only-keep-debug $<TARGET_FILE_NAME:${target}>
            $<TARGET_FILE_NAME:${target}>.debug
    COMMAND ${STROVA_OBJCOPY} --strip-debug $<TARGET_FILE_NAME:${target}>
    COMMAND ${STROVA_OBJCOPY} --add-gnu-debuglink=$<TARGET_FILE_NAME:${target}>.debug
            $<TARGET_FILE_NAME:${target}>
    WORKING_DIRECTORY $<TARGET_FILE_DIR:${target}>
    VERBATIM)
endfunction()

foreach(module platform upnp core transport decoder video dvr playback)
  add_subdirectory(src/${module})
endforeach()

# The decoder's vector forms are for 32-bit x86 too.
set(STROVA_DSP_DIR ${CMAKE_SOURCE_DIR}/src/decoder/dsp)
if(EXISTS ${STROVA_DSP_DIR}/dsp_sse2.cpp)
  target_sources(strova_decoder_dsp PRIVATE ${STROVA_DSP_DIR}/dsp_sse2.cpp)
  target_compile_definitions(strova_decoder_dsp PRIVATE STROVA_DSP_SSE2)
  set_source_files_properties(${STROVA_DSP_DIR}/dsp_sse2.cpp
    DIRECTORY ${STROVA_DSP_DIR} PROPERTIES COMPILE_OPTIONS "-msse2")
endif()
if(EXISTS ${STROVA_DSP_DIR}/dsp_avx2.cpp)
  target_sources(strova_decoder_dsp PRIVATE ${STROVA_DSP_DIR}/dsp_avx2.cpp)
  target_compile_definitions(strova_decoder_dsp PRIVATE STROVA_DSP_AVX2)
  set_source_files_properties(${STROVA_DSP_DIR}/dsp_avx2.cpp
    DIRECTORY ${STROVA_DSP_DIR} PROPERTIES COMPILE_OPTIONS "-mavx2")
endif()

# strova.dll: __stdcall entry points under their plain names (the .def file), an import
# library libstrova.dll.a beside it, and no runtime DLLs to ship.
set_target_properties(strova PROPERTIES
  LINK_OPTIONS ""
  LINK_DEPENDS ${CMAKE_SOURCE_DIR}/cmake/WindowsExports.def
  PREFIX ""
  OUTPUT_NAME strova
  IMPORT_PREFIX "lib"
  IMPORT_SUFFIX ".linker.dll.a"
  VERSION ""
  SOVERSION "")
target_sources(strova PRIVATE ${CMAKE_SOURCE_DIR}/cmake/WindowsExports.def)
target_link_options(strova PRIVATE -Wl,--kill-at -Wl,--no-undefined -Wl,--enable-stdcall-fixup
  -static)
# The linker's own import library loses the @n with --kill-at; this one keeps the decorated
# symbols that strova.h's __stdcall declarations make callers look for, each importing the
# plain name.
find_program(STROVA_DLLTOOL NAMES ${STROVA_MINGW_PREFIX}-dlltool REQUIRED)
set(STROVA_IMPORT_LIBRARY ${CMAKE_BINARY_DIR}/lib/libstrova.dll.a)
add_custom_command(OUTPUT ${STROVA_IMPORT_LIBRARY}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/lib
  COMMAND ${STROVA_DLLTOOL} --kill-at -d ${CMAKE_SOURCE_DIR}/cmake/WindowsExports.def
          -D strova.dll -l ${STROVA_IMPORT_LIBRARY}
  DEPENDS strova ${CMAKE_SOURCE_DIR}/cmake/WindowsExports.def
  VERBATIM)
add_custom_target(strova_import_library ALL DEPENDS ${STROVA_IMPORT_LIBRARY})

# What a Windows host needs: the DLL with its debug information beside it, the import
# library and the header.
install(FILES $<TARGET_FILE:strova> $<TARGET_FILE:strova>.debug
  DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${STROVA_IMPORT_LIBRARY} DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(FILES ${CMAKE_SOURCE_DIR}/include/strova.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

if(STROVA_BUILD_TESTS AND EXISTS ${CMAKE_SOURCE_DIR}/tests/windows/CMakeLists.txt)
  add_subdirectory(tests/windows)
endif()

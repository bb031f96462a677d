include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

install(TARGETS strova EXPORT StrovaTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(FILES ${STROVA_ROOT}/include/strova.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
# Outside Windows the windows that the library draws into are its own; hosts make them
# through these exported calls.
set(STROVA_HOST_DISPLAY_HEADER ${STROVA_ROOT}/src/platform/display/host_display.h)
if(NOT WIN32 AND EXISTS ${STROVA_HOST_DISPLAY_HEADER})
  install(FILES ${STROVA_HOST_DISPLAY_HEADER} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
    RENAME strova_display.h)
endif()
install(EXPORT StrovaTargets NAMESPACE Strova:: DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/Strova)

configure_package_config_file(${STROVA_ROOT}/cmake/StrovaConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/StrovaConfig.cmake
  INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/Strova)
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/StrovaConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/StrovaConfig.cmake
  ${CMAKE_CURRENT_BINARY_DIR}/StrovaConfigVersion.cmake
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/Strova)

# Relative to the .pc file, so the installed tree can be moved.
file(RELATIVE_PATH STROVA_PC_TO_PREFIX "/prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/prefix")
configure_file(${STROVA_ROOT}/cmake/strova.pc.in ${CMAKE_CURRENT_BINARY_DIR}/strova.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/strova.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

set(STROVA_DOCDIR ${CMAKE_INSTALL_DATAROOTDIR}/doc/strova)
# Man pages and documents are picked up when the install runs, so a page added later
# needs no change here.
install(DIRECTORY ${STROVA_ROOT}/docs/man/ DESTINATION ${CMAKE_INSTALL_MANDIR}/man1
  FILES_MATCHING PATTERN "*.1")
install(DIRECTORY ${STROVA_ROOT}/docs/man/ DESTINATION ${CMAKE_INSTALL_MANDIR}/man3
  FILES_MATCHING PATTERN "*.3")
install(DIRECTORY ${STROVA_ROOT}/docs/ DESTINATION ${STROVA_DOCDIR}
  FILES_MATCHING PATTERN "*.md" PATTERN "*.svg" PATTERN "*.png"
  PATTERN "man" EXCLUDE)
install(FILES ${STROVA_ROOT}/examples/minimal_host.c ${STROVA_ROOT}/examples/CMakeLists.txt
  ${STROVA_ROOT}/examples/Makefile ${STROVA_ROOT}/examples/README.md
  DESTINATION ${STROVA_DOCDIR}/examples)

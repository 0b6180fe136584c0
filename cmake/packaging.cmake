# SPDX-License-Identifier: MIT
# Installation and Debian packages of libpadLink (the CMake package files come
# from exports.cmake):
#   runtime -> libpadlink<SOVERSION>: the shared library and its SONAME link
#   dev     -> libpadlink-dev: headers, the unversioned link, CMake package, padLink.pc
#   tools   -> padlink-tools: padlink, its man page and bash completion
set(PADLINK_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/padLink)

install(TARGETS padLink EXPORT padLinkTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT dev
  PUBLIC_HEADER DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/padLink COMPONENT dev)
install(EXPORT padLinkTargets NAMESPACE padLink:: DESTINATION ${PADLINK_CMAKE_DIR} COMPONENT dev)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/padLinkConfig.cmake
              ${CMAKE_CURRENT_BINARY_DIR}/padLinkConfigVersion.cmake
        DESTINATION ${PADLINK_CMAKE_DIR} COMPONENT dev)

# The installed .pc file finds its prefix from its own place, so a staged or
# relocated install works as well as /usr. It is made in a folder of its own:
# read from the build folder it would point beside it.
file(RELATIVE_PATH PADLINK_PC_TO_PREFIX "/prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/prefix")
set(PADLINK_PC_PREFIX "\${pcfiledir}/${PADLINK_PC_TO_PREFIX}")
set(PADLINK_PC_LIBDIR "\${prefix}/${CMAKE_INSTALL_LIBDIR}")
set(PADLINK_PC_INCLUDEDIR "\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}")
configure_file(cmake/padLink.pc.in ${CMAKE_CURRENT_BINARY_DIR}/install/padLink.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/install/padLink.pc
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT dev)
# The build folder's own, for a host built against the library uninstalled
# (PKG_CONFIG_PATH=build/default): the headers in the source, the library
# where the build made it.
set(PADLINK_PC_PREFIX "${CMAKE_CURRENT_BINARY_DIR}")
set(PADLINK_PC_LIBDIR "$<TARGET_FILE_DIR:padLink>")
set(PADLINK_PC_INCLUDEDIR "${CMAKE_CURRENT_SOURCE_DIR}/include")
configure_file(cmake/padLink.pc.in ${CMAKE_CURRENT_BINARY_DIR}/padLink.pc.build @ONLY)
file(GENERATE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/padLink.pc INPUT ${CMAKE_CURRENT_BINARY_DIR}/padLink.pc.build)

set(PADLINK_RUNTIME_PACKAGE libpadlink${PROJECT_VERSION_MAJOR})

# Debian's copyright file and changelog in every package's doc folder; the
# changelog's newest entry must carry the project's version.
file(STRINGS cmake/debian/changelog PADLINK_CHANGELOG_HEAD LIMIT_COUNT 1)
if(NOT PADLINK_CHANGELOG_HEAD MATCHES "^padlink \\(${PROJECT_VERSION}\\) ")
  message(FATAL_ERROR "cmake/debian/changelog starts with '${PADLINK_CHANGELOG_HEAD}'; "
                      "add an entry for ${PROJECT_VERSION} at its top")
endif()
set(PADLINK_CHANGELOG_GZ ${CMAKE_CURRENT_BINARY_DIR}/debian/changelog.gz)
add_custom_command(OUTPUT ${PADLINK_CHANGELOG_GZ}
  COMMAND ${CMAKE_COMMAND} -E make_directory debian
  COMMAND gzip -9nc ${CMAKE_CURRENT_SOURCE_DIR}/cmake/debian/changelog > ${PADLINK_CHANGELOG_GZ}
  DEPENDS cmake/debian/changelog
  WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
  COMMENT "Compressing the Debian changelog")
add_custom_target(padlinkDebianChangelog ALL DEPENDS ${PADLINK_CHANGELOG_GZ})
foreach(component_package IN ITEMS "runtime;${PADLINK_RUNTIME_PACKAGE}" "dev;libpadlink-dev" "tools;padlink-tools")
  list(GET component_package 0 component)
  list(GET component_package 1 package)
  if(component STREQUAL "tools" AND NOT PADLINK_BUILD_TOOLS)
    continue()
  endif()
  install(FILES cmake/debian/copyright ${PADLINK_CHANGELOG_GZ}
          DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${package} COMPONENT ${component})
endforeach()

set(CPACK_PACKAGE_NAME padlink)
set(CPACK_PACKAGE_VENDOR "padLink maintainers")
set(CPACK_PACKAGE_CONTACT "padLink maintainers <maintainers@padlink.dev>")
# Each package has its own summary line (the first of its description below).
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_GENERATOR DEB)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL runtime dev)
if(PADLINK_BUILD_TOOLS)
  list(APPEND CPACK_COMPONENTS_ALL tools)
endif()
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# CPack names the build machine's architecture; a cross build (the arm64
# preset) makes packages for the one it builds for, named by dpkg from the
# target's multiarch triplet. dpkg-shlibdeps then reads that architecture's
# libraries (installed through multiarch) by the binaries' ELF machine.
if(CMAKE_CROSSCOMPILING)
  execute_process(COMMAND dpkg-architecture -t ${CMAKE_LIBRARY_ARCHITECTURE} -qDEB_HOST_ARCH
                  OUTPUT_VARIABLE CPACK_DEBIAN_PACKAGE_ARCHITECTURE OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET
                  RESULT_VARIABLE padlink_dpkg_architecture_status)
  if(NOT padlink_dpkg_architecture_status EQUAL 0 OR CPACK_DEBIAN_PACKAGE_ARCHITECTURE STREQUAL "")
    message(FATAL_ERROR "dpkg-architecture names no Debian architecture for '${CMAKE_LIBRARY_ARCHITECTURE}' "
                        "(Debian package dpkg-dev)")
  endif()
endif()
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# Binaries are stripped; their debug information goes to -dbgsym packages.
set(CPACK_DEBIAN_DEBUGINFO_PACKAGE ON)

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME ${PADLINK_RUNTIME_PACKAGE})
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SHLIBDEPS ON)
# Hosts built against 1.0.0 run with any later 1.x: the shlibs file says >=.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
# The dynamic linker's cache is refreshed by libc-bin's trigger, not by scripts.
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA ${CMAKE_CURRENT_SOURCE_DIR}/cmake/debian/triggers)

set(CPACK_DEBIAN_DEV_PACKAGE_NAME libpadlink-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "${PADLINK_RUNTIME_PACKAGE} (= ${PROJECT_VERSION})")

set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME padlink-tools)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION utils)
# Its dependencies, the library's package among them, come from dpkg-shlibdeps
# in the finishing step, which sees the library's shlibs file.
set(CPACK_DEBIAN_TOOLS_PACKAGE_SHLIBDEPS OFF)
# Package descriptions: a summary line, then the long description.
set(CPACK_DEBIAN_RUNTIME_DESCRIPTION "serial link library for peripherals on a 1,000,000 baud line
libpadLink opens a serial line raw at 1,000,000 baud 8N1, hands received
chunks to the host's callback on a reader thread and sends on the host's
thread. It reopens a device that was unplugged when it returns. It also
offers a SerialPort class, a port listing, a check byte and a speed table.")
set(CPACK_DEBIAN_DEV_DESCRIPTION "serial link library for peripherals (development files)
libpadLink drives a peripheral over a serial line at 1,000,000 baud 8N1
with a reader thread and a callback.
.
This package holds the C++ headers, the link to the library, its CMake
package (find_package(padLink)) and its pkg-config file (padLink).")
set(CPACK_DEBIAN_TOOLS_DESCRIPTION "list serial ports, monitor a peripheral, self-test the link
padlink is a command-line host of libpadLink: it lists the serial ports
with hardware behind them and who may open them, shows and sends what
crosses a line, runs a virtual peripheral on a pseudo-terminal, and
measures loss and latency of the link at the line rate.")

# What CPack 3.25 cannot do itself, done on the packages it made: see the script.
set(CPACK_POST_BUILD_SCRIPTS ${CMAKE_CURRENT_SOURCE_DIR}/cmake/debian/finishPackages.cmake)
include(CPack)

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

# The .pc file finds its prefix from its own place, so a staged or relocated
# install works as well as /usr.
file(RELATIVE_PATH PADLINK_PC_TO_PREFIX "/prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/prefix")
configure_file(cmake/padLink.pc.in ${CMAKE_CURRENT_BINARY_DIR}/padLink.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/padLink.pc
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT dev)

set(PADLINK_RUNTIME_PACKAGE libpadlink${PROJECT_VERSION_MAJOR})
set(CPACK_PACKAGE_NAME padlink)
set(CPACK_PACKAGE_VENDOR "padLink kit developers")
set(CPACK_PACKAGE_CONTACT "padLink kit developers <padlink@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Serial link library for peripherals on a 1,000,000 baud line")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_GENERATOR DEB)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL runtime dev)
if(PADLINK_BUILD_TOOLS)
  list(APPEND CPACK_COMPONENTS_ALL tools)
endif()
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME ${PADLINK_RUNTIME_PACKAGE})
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_DEV_PACKAGE_NAME libpadlink-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "${PADLINK_RUNTIME_PACKAGE} (= ${PROJECT_VERSION})")
# The tool needs exactly this library: named by its SONAME package, at this version.
set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME padlink-tools)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SHLIBDEPS OFF)
set(CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS "${PADLINK_RUNTIME_PACKAGE} (= ${PROJECT_VERSION})")
set(CPACK_COMPONENT_TOOLS_DESCRIPTION "padlink: list serial ports, monitor a peripheral, self-test the link")
set(CPACK_COMPONENT_RUNTIME_DESCRIPTION "padLink serial link library (runtime)")
set(CPACK_COMPONENT_DEV_DESCRIPTION "padLink serial link library (development files)")
include(CPack)

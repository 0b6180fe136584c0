# SPDX-License-Identifier: MIT
# The library's CMake package: padLinkConfig.cmake with its version file, and
# the build tree's own export, so that a project can use a build folder with
# find_package(padLink) (padLink_DIR pointing at it) as it uses an install.
include(CMakePackageConfigHelpers)

configure_package_config_file(cmake/padLinkConfig.cmake.in
  ${PROJECT_BINARY_DIR}/padLinkConfig.cmake INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/padLink)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/padLinkConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
export(TARGETS padLink NAMESPACE padLink:: FILE ${PROJECT_BINARY_DIR}/padLinkTargets.cmake)

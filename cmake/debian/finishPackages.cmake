# SPDX-License-Identifier: MIT
# Run by cpack once it has made the packages (CPACK_POST_BUILD_SCRIPTS), on
# the files before they are copied out: finish_packages.sh says what it does.
execute_process(COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/finish_packages.sh ${CPACK_PACKAGE_FILES}
                RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "finishing the Debian packages failed (finish_packages.sh, status ${status})")
endif()

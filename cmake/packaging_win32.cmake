# The Windows package: a ZIP of the DLL, its header, the tool, the scripted
# instrument, a short README for Windows and the licence, made by CPack
# (`cpack -G ZIP` in build/win32, or scripts/package.sh win32). The files
# are gathered into a folder of their own at build time and the package is
# that folder, so that nothing else the install rules know of (the Python
# binding, the CMake and pkg-config files for Linux hosts) comes along.
set(ZT_ZIP_STAGE ${PROJECT_BINARY_DIR}/win32-package)
set(ZT_ZIP_LICENCE ${PROJECT_SOURCE_DIR}/LICENSE)
set(ZT_ZIP_COMMANDS
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${ZT_ZIP_STAGE}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${ZT_ZIP_STAGE}/include/ztsock
  COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:ztsock32>
          $<TARGET_FILE:ztsock> $<TARGET_FILE:ztsock-sim> ${ZT_ZIP_STAGE}
  COMMAND ${CMAKE_COMMAND} -E copy ${PROJECT_SOURCE_DIR}/include/ztsock/ztsock.h
          ${ZT_ZIP_STAGE}/include/ztsock
  COMMAND ${CMAKE_COMMAND} -E copy ${PROJECT_SOURCE_DIR}/docs/README-Windows.txt
          ${ZT_ZIP_STAGE}/README.txt)
if(EXISTS ${ZT_ZIP_LICENCE})
  list(APPEND ZT_ZIP_COMMANDS
    COMMAND ${CMAKE_COMMAND} -E copy ${ZT_ZIP_LICENCE} ${ZT_ZIP_STAGE}/LICENSE.txt)
endif()
if(CMAKE_STRIP)
  # The build keeps its debug information; the package does not need it.
  list(APPEND ZT_ZIP_COMMANDS
    COMMAND ${CMAKE_STRIP} --strip-debug ${ZT_ZIP_STAGE}/ztsock32.dll
            ${ZT_ZIP_STAGE}/ztsock.exe ${ZT_ZIP_STAGE}/ztsock-sim.exe)
endif()
add_custom_target(win32_package_files ALL ${ZT_ZIP_COMMANDS}
  DEPENDS ztsock32 ztsock ztsock-sim
  COMMENT "Gathering the files of the Windows package")

set(CPACK_PACKAGE_NAME ztsock)
set(CPACK_PACKAGE_VENDOR "ztsock32 developers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
  "socket interface driver module for instrument I/O hosts, and the ztsock tool")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_FILE_NAME ztsock-${PROJECT_VERSION}-win32)
set(CPACK_GENERATOR ZIP)
# Only the gathered folder, at the top of the archive's own folder.
set(CPACK_INSTALL_CMAKE_PROJECTS "")
set(CPACK_INSTALLED_DIRECTORIES ${ZT_ZIP_STAGE} .)
include(CPack)

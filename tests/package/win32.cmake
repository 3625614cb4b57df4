# The Windows package (cmake/packaging_win32.cmake): made, unpacked to a
# temporary folder and run from there under wine. Included by
# tests/CMakeLists.txt in the win32 build, in place of this folder's
# CMakeLists.txt, whose tests are for the Linux package.
add_test(NAME package.win32_zip_runs_info_and_demo
  COMMAND sh ${CMAKE_CURRENT_LIST_DIR}/win32_package_test.sh
    ${CMAKE_CPACK_COMMAND} ${CMAKE_COMMAND} ${PROJECT_BINARY_DIR}
    ${PROJECT_SOURCE_DIR}/scripts/wine-run.sh)
set_tests_properties(package.win32_zip_runs_info_and_demo PROPERTIES
  TIMEOUT 300 LABELS package)

# The Debian package's own parts: its Python modules byte-compiled when it
# is installed and cleaned before it is removed (maintainer scripts that run
# py3compile and py3clean), what the Python side needs, and the copyright
# file. Included by packaging.cmake before CPack.
set(ZT_DEBIAN_DIR ${CMAKE_CURRENT_LIST_DIR}/debian)
# Merged with the libraries dpkg-shlibdeps finds.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "python3")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "python3-pyvisa")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA "${ZT_DEBIAN_DIR}/postinst;${ZT_DEBIAN_DIR}/prerm")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
install(FILES ${ZT_DEBIAN_DIR}/copyright DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/ztsock)

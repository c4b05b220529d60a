# `cmake --install` and the Debian package (`cpack -G DEB` from a Release
# build): the executable, its manual page, the systemd unit and the file
# that holds the unit's flags.
include(GNUInstallDirs)

install(TARGETS camrelay RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${CMAKE_CURRENT_LIST_DIR}/camrelay.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

# The unit names the executable where this install puts it: the prefix is
# read when installing (/usr in the package, /usr/local by default).
install(CODE "
  set(CAMRELAY_EXECUTABLE \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/camrelay\")
  configure_file(\"${CMAKE_CURRENT_LIST_DIR}/camrelay.service.in\"
                 \"${CMAKE_BINARY_DIR}/packaging/camrelay.service\" @ONLY)
")
install(FILES ${CMAKE_BINARY_DIR}/packaging/camrelay.service DESTINATION lib/systemd/system)
# The unit reads its flags from /etc/default/camrelay, whatever the prefix
# (a staged install honours DESTDIR).
install(FILES ${CMAKE_CURRENT_LIST_DIR}/camrelay.default DESTINATION /etc/default RENAME camrelay)

# There is no watch page yet; once it is made of files they go to
# ${CMAKE_INSTALL_DATADIR}/camrelay.

set(CPACK_PACKAGE_NAME camrelay)
set(CPACK_PACKAGE_VENDOR camrelay)
set(CPACK_PACKAGE_CONTACT "camrelay maintainers <camrelay@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "media relay for IP cameras (RTSP, HTTP-FLV, RTMP)")
set(CPACK_PACKAGE_DESCRIPTION
    "camrelay pulls the RTSP streams of registered IP cameras and republishes them over RTSP, HTTP-FLV and RTMP.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_INSTALL_PREFIX /usr)
# Absolute destinations (/etc/default) and the unit's executable path need
# the real prefix at install time, the staging directory as DESTDIR.
set(CPACK_SET_DESTDIR ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The runtime libraries it links, as Debian names them (dpkg-shlibdeps).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${CMAKE_CURRENT_LIST_DIR}/debian/conffiles
    ${CMAKE_CURRENT_LIST_DIR}/debian/postinst
    ${CMAKE_CURRENT_LIST_DIR}/debian/prerm
    ${CMAKE_CURRENT_LIST_DIR}/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# Packaging installs what is built; it builds nothing (the tests and
# benchmarks are not part of it).
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)
include(CPack)

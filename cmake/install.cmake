# Installation of the system: the shared libraries, the public headers, the `kordal` program,
# a CMake package (find_package(Kordal) gives Kordal::kplatform, Kordal::khost, Kordal::kordal
# and Kordal::qelsmtp) and pkg-config files (kplatform, khost, kordal); and the CPack Debian
# package of the whole system (`./dev package`). Included once, at the end of the top
# CMakeLists.txt, after every target exists.
#
# Installed layout (PREFIX/):
#   bin/kordal
#   LIBDIR/libkplatform.so.0.1 libkhost.so.0.1  with their SONAME links (.so.0) and .so links
#   LIBDIR/libkordal.so.0                       in-process server: the major alone (top CMakeLists.txt)
#   LIBDIR/libqelsmtp.so libqelsmtp.tlb         the mail server and its type library
#   include/kordal/platform/   the Windows headers of the platform layer (windows.h, objbase.h, ...)
#   include/kordal/host/       the host runtime ("host/host.h")
#   include/kordal/kordal/     the Kordal+ API ("kordal/export.h", ...)
#   LIBDIR/cmake/Kordal/       the CMake package
#   LIBDIR/pkgconfig/          kplatform.pc khost.pc kordal.pc
# Everything is relocatable: libraries find each other through $ORIGIN, the program through
# $ORIGIN/../LIBDIR, and the package files compute the prefix from where they lie.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(KORDAL_INSTALL_INCLUDEDIR ${CMAKE_INSTALL_INCLUDEDIR}/kordal)
set(KORDAL_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/Kordal)
set(kordal_installed_libraries kplatform khost kordal qelsmtp)

# Include directories of the build tree stay as they are for the build; installed, each library
# points at its folder under include/kordal.
function(kordal_install_interface target installed)
  get_target_property(dirs ${target} INTERFACE_INCLUDE_DIRECTORIES)
  set(wrapped)
  if(dirs)
    foreach(dir IN LISTS dirs)
      if(dir MATCHES "^\\$<")
        list(APPEND wrapped "${dir}")
      else()
        list(APPEND wrapped "$<BUILD_INTERFACE:${dir}>")
      endif()
    endforeach()
  endif()
  foreach(dir IN LISTS installed)
    list(APPEND wrapped "$<INSTALL_INTERFACE:${dir}>")
  endforeach()
  set_target_properties(${target} PROPERTIES INTERFACE_INCLUDE_DIRECTORIES "${wrapped}")
endfunction()

kordal_install_interface(kplatform "${KORDAL_INSTALL_INCLUDEDIR}/platform")
kordal_install_interface(khost "${KORDAL_INSTALL_INCLUDEDIR}")
kordal_install_interface(kordal "${KORDAL_INSTALL_INCLUDEDIR}")
kordal_install_interface(qelsmtp "")

set_target_properties(${kordal_installed_libraries} PROPERTIES INSTALL_RPATH "\$ORIGIN")
file(RELATIVE_PATH kordal_bin_to_lib /${CMAKE_INSTALL_BINDIR} /${CMAKE_INSTALL_LIBDIR})
set_target_properties(kordal_tool PROPERTIES INSTALL_RPATH "\$ORIGIN/${kordal_bin_to_lib}")

install(TARGETS ${kordal_installed_libraries} EXPORT KordalTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime)
install(TARGETS kordal_tool RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime)

install(DIRECTORY ${PROJECT_SOURCE_DIR}/platform/include/ DESTINATION ${KORDAL_INSTALL_INCLUDEDIR}/platform
  COMPONENT development FILES_MATCHING PATTERN "*.h")
install(DIRECTORY ${PROJECT_SOURCE_DIR}/host/include/host DESTINATION ${KORDAL_INSTALL_INCLUDEDIR}
  COMPONENT development FILES_MATCHING PATTERN "*.h")
install(DIRECTORY ${PROJECT_SOURCE_DIR}/kordal/include/kordal DESTINATION ${KORDAL_INSTALL_INCLUDEDIR}
  COMPONENT development FILES_MATCHING PATTERN "*.h")
install(DIRECTORY ${PROJECT_SOURCE_DIR}/examples/scripts/ DESTINATION ${CMAKE_INSTALL_DATADIR}/kordal/examples
  COMPONENT runtime FILES_MATCHING PATTERN "*.lua")

install(EXPORT KordalTargets NAMESPACE Kordal:: DESTINATION ${KORDAL_INSTALL_CMAKEDIR} COMPONENT development)
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/KordalConfig.cmake.in
  ${CMAKE_BINARY_DIR}/cmake/KordalConfig.cmake INSTALL_DESTINATION ${KORDAL_INSTALL_CMAKEDIR})
write_basic_package_version_file(${CMAKE_BINARY_DIR}/cmake/KordalConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMinorVersion)
install(FILES ${CMAKE_BINARY_DIR}/cmake/KordalConfig.cmake ${CMAKE_BINARY_DIR}/cmake/KordalConfigVersion.cmake
  DESTINATION ${KORDAL_INSTALL_CMAKEDIR} COMPONENT development)

# pkg-config files locate the prefix from their own directory.
file(RELATIVE_PATH kordal_pc_to_prefix /${CMAKE_INSTALL_LIBDIR}/pkgconfig /)
string(REGEX REPLACE "/$" "" kordal_pc_to_prefix "${kordal_pc_to_prefix}")
foreach(pc kplatform khost kordal)
  configure_file(${CMAKE_CURRENT_LIST_DIR}/pkgconfig/${pc}.pc.in ${CMAKE_BINARY_DIR}/pkgconfig/${pc}.pc @ONLY)
  install(FILES ${CMAKE_BINARY_DIR}/pkgconfig/${pc}.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig
    COMPONENT development)
endforeach()

# The Debian package: everything above in one package, installed under /usr.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kordal)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Kordal+ and qelSMTP")
set(CPACK_PACKAGE_CONTACT "Kordal+ maintainers <kordal@example.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "COM and OLE Automation support library, qelSMTP mail server and the kordal script host")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
  "Kordal+ (libkordal.so) with its platform layer (libkplatform.so) and host runtime (libkhost.so),\n the qelSMTP automation server (libqelsmtp.so) and the kordal program: registry editor,\n server registration and `kordal run`, a Lua 5.4 script host for automation objects.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION devel)
# Depends come from the libraries' and the program's needs (dpkg-shlibdeps); the package
# declares its own libraries (shlibs) and runs ldconfig on install and removal. Recommended:
# the MIME table that names attachments' types, and the certificates TLS checks servers with.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${CMAKE_BINARY_DIR}/lib)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "media-types, ca-certificates")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "python3-aiosmtpd")
set(CPACK_STRIP_FILES ON)
include(CPack)

# Install rules and Debian packages.
#
#   cmake --install <build> [--prefix P] [--component module|tools|dev]
#   cpack --config <build>/CPackConfig.cmake -G DEB
#
# Layout under the prefix:
#   <libdir>/dravik/L-Dravik.so        the plug-in (component module)
#   include/dravik.h                   the public header (component dev)
#   <libdir>/pkgconfig/dravik.pc       Cflags and the plug-in directory (dev)
#   share/doc/libdravik-dev/examples/  the reference host (dev)
#   bin/dravik, bin/dravik-sim         the tools, when built (component tools)
#   share/man/man1/*.1.gz              their manual pages (tools)
#   <libdir>/wireshark/plugins/dravik.lua  the Wireshark dissector (tools)
#   bin/dravikd, share/man/man8/dravikd.8.gz, lib/systemd/system/dravikd.service,
#   /etc/logrotate.d/dravikd           the fleet poller (component dravikd)
#   share/doc/<package>/               each package's documents, copyright and
#                                      changelog.Debian.gz
#
# <libdir> is the multiarch directory (lib/x86_64-linux-gnu, lib/i386-linux-gnu)
# whatever the prefix, so that the 64-bit and the 32-bit module install side by
# side under /usr/local as well as under /usr.

include(GNUInstallDirs)

if(CMAKE_INSTALL_LIBDIR STREQUAL "lib" AND CMAKE_LIBRARY_ARCHITECTURE)
  set(_dravik_libdir_default "lib/${CMAKE_LIBRARY_ARCHITECTURE}")
else()
  set(_dravik_libdir_default "${CMAKE_INSTALL_LIBDIR}")
endif()
set(DRAVIK_INSTALL_LIBDIR "${_dravik_libdir_default}" CACHE PATH
    "Library directory under the prefix (the plug-in directory and dravik.pc go below it)")
set(DRAVIK_INSTALL_PLUGINDIR "${DRAVIK_INSTALL_LIBDIR}/dravik" CACHE PATH
    "Directory under the prefix that receives L-Dravik.so")
if(IS_ABSOLUTE "${DRAVIK_INSTALL_LIBDIR}" OR IS_ABSOLUTE "${DRAVIK_INSTALL_PLUGINDIR}")
  message(FATAL_ERROR "DRAVIK_INSTALL_LIBDIR and DRAVIK_INSTALL_PLUGINDIR are relative to the prefix")
endif()

install(TARGETS dravik_module
  LIBRARY DESTINATION "${DRAVIK_INSTALL_PLUGINDIR}" COMPONENT module
  NAMELINK_SKIP)
install(FILES "${PROJECT_SOURCE_DIR}/include/dravik.h"
  DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}" COMPONENT dev)

# dravik.pc finds the prefix from its own place (${pcfiledir}), so the same
# file serves /usr, any --prefix, a `dpkg -x` root and a staged install.
file(RELATIVE_PATH _dravik_pc_to_prefix "/prefix/${DRAVIK_INSTALL_LIBDIR}/pkgconfig" "/prefix")
string(REGEX REPLACE "/$" "" _dravik_pc_to_prefix "${_dravik_pc_to_prefix}")
set(DRAVIK_PC_PREFIX "\${pcfiledir}/${_dravik_pc_to_prefix}")
set(DRAVIK_PC_LIBDIR "${DRAVIK_INSTALL_LIBDIR}")
set(DRAVIK_PC_INCLUDEDIR "${CMAKE_INSTALL_INCLUDEDIR}")
set(DRAVIK_PC_PLUGINDIR "${DRAVIK_INSTALL_PLUGINDIR}")
set(DRAVIK_PC_VERSION "${PROJECT_VERSION}")
configure_file("${PROJECT_SOURCE_DIR}/packaging/dravik.pc.in"
               "${CMAKE_BINARY_DIR}/packaging/dravik.pc" @ONLY)
install(FILES "${CMAKE_BINARY_DIR}/packaging/dravik.pc"
  DESTINATION "${DRAVIK_INSTALL_LIBDIR}/pkgconfig" COMPONENT dev)
install(FILES "${PROJECT_SOURCE_DIR}/packaging/examples/reference-host.c"
  DESTINATION "${CMAKE_INSTALL_DATAROOTDIR}/doc/libdravik-dev/examples" COMPONENT dev)

# The tools component: the programs when they are built, each with its
# manual page, and the Wireshark dissector, in the directory where Wireshark
# looks for Lua plug-ins of every user when the prefix is /usr.
# DRAVIK_PACKAGE_PROGRAMS tells the tests whether programs are packaged.
# Manual pages are installed gzip-compressed (gzip -9n, as Debian wants
# them; man reads them either way).
set(DRAVIK_PACKAGE_PROGRAMS OFF)
find_program(DRAVIK_GZIP gzip)
file(GLOB _dravik_man_sources CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/docs/man/*.1")
set(_dravik_man_pages "")
foreach(program IN ITEMS dravik dravik-sim)
  if(NOT TARGET ${program})
    continue()
  endif()
  install(TARGETS ${program} RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}" COMPONENT tools)
  set(DRAVIK_PACKAGE_PROGRAMS ON)
  set(_page "${PROJECT_SOURCE_DIR}/docs/man/${program}.1")
  if(NOT _page IN_LIST _dravik_man_sources)
    continue()
  endif()
  if(DRAVIK_GZIP)
    set(_copy "${CMAKE_BINARY_DIR}/man/${program}.1")
    add_custom_command(OUTPUT "${_copy}.gz"
      COMMAND ${CMAKE_COMMAND} -E copy "${_page}" "${_copy}"
      COMMAND "${DRAVIK_GZIP}" -9nf "${_copy}"
      DEPENDS "${_page}"
      COMMENT "Compressing the manual page ${program}.1"
      VERBATIM)
    list(APPEND _dravik_man_pages "${_copy}.gz")
  else()
    list(APPEND _dravik_man_pages "${_page}")
  endif()
endforeach()
if(_dravik_man_pages)
  add_custom_target(dravik_man_pages ALL DEPENDS ${_dravik_man_pages})
  install(FILES ${_dravik_man_pages} DESTINATION "${CMAKE_INSTALL_MANDIR}/man1" COMPONENT tools)
endif()
set(DRAVIK_INSTALL_WIRESHARK_PLUGINDIR "${DRAVIK_INSTALL_LIBDIR}/wireshark/plugins" CACHE PATH
    "Directory under the prefix that receives the Wireshark dissector dravik.lua")
install(FILES "${PROJECT_SOURCE_DIR}/dissector/dravik.lua"
  DESTINATION "${DRAVIK_INSTALL_WIRESHARK_PLUGINDIR}" COMPONENT tools)
# dravikd, the fleet poller, in a package of its own: the program, its manual
# page (section 8, gzip-compressed like the others), its systemd unit, its
# logrotate file and an example fleet.
if(TARGET dravikd)
  install(TARGETS dravikd RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}" COMPONENT dravikd)
  set(_dravikd_page "${PROJECT_SOURCE_DIR}/docs/man/dravikd.8")
  if(DRAVIK_GZIP)
    set(_dravikd_copy "${CMAKE_BINARY_DIR}/man/dravikd.8")
    add_custom_command(OUTPUT "${_dravikd_copy}.gz"
      COMMAND ${CMAKE_COMMAND} -E copy "${_dravikd_page}" "${_dravikd_copy}"
      COMMAND "${DRAVIK_GZIP}" -9nf "${_dravikd_copy}"
      DEPENDS "${_dravikd_page}"
      COMMENT "Compressing the manual page dravikd.8"
      VERBATIM)
    add_custom_target(dravikd_man_page ALL DEPENDS "${_dravikd_copy}.gz")
    set(_dravikd_page "${_dravikd_copy}.gz")
  endif()
  install(FILES "${_dravikd_page}" DESTINATION "${CMAKE_INSTALL_MANDIR}/man8" COMPONENT dravikd)
  install(FILES "${PROJECT_SOURCE_DIR}/packaging/dravikd.service"
    DESTINATION "lib/systemd/system" COMPONENT dravikd)
  # An absolute destination: /etc whatever the prefix, as a conffile of the
  # package (packaging/dravikd/conffiles).
  install(FILES "${PROJECT_SOURCE_DIR}/packaging/dravikd.logrotate"
    DESTINATION "/etc/logrotate.d" RENAME dravikd COMPONENT dravikd)
  install(FILES "${PROJECT_SOURCE_DIR}/dravikd/examples/fleet.json"
    DESTINATION "${CMAKE_INSTALL_DATAROOTDIR}/doc/dravikd/examples" COMPONENT dravikd)
endif()

# Every package's documents: the user's guides of what it ships, the
# copyright file and the Debian changelog (gzip -9n, as Debian wants it),
# and its lintian overrides.
set(_dravik_doc_module "")
set(_dravik_doc_dev docs/integrator.md)
set(_dravik_doc_tools docs/cli.md docs/host.md docs/simulator.md)
set(_dravik_doc_dravikd docs/dravikd.md docs/dravikd-status.png docs/dravikd-status-phone.png)
set(_dravik_doc_packages module libdravik-plugin dev libdravik-dev)
if(DRAVIK_PACKAGE_PROGRAMS)
  list(APPEND _dravik_doc_packages tools dravik-tools)
endif()
if(TARGET dravikd)
  list(APPEND _dravik_doc_packages dravikd dravikd)
endif()
set(_dravik_changelog "${CMAKE_BINARY_DIR}/packaging/changelog.Debian")
if(DRAVIK_GZIP)
  add_custom_command(OUTPUT "${_dravik_changelog}.gz"
    COMMAND ${CMAKE_COMMAND} -E copy "${PROJECT_SOURCE_DIR}/packaging/changelog" "${_dravik_changelog}"
    COMMAND "${DRAVIK_GZIP}" -9nf "${_dravik_changelog}"
    DEPENDS "${PROJECT_SOURCE_DIR}/packaging/changelog"
    COMMENT "Compressing the Debian changelog"
    VERBATIM)
  add_custom_target(dravik_changelog ALL DEPENDS "${_dravik_changelog}.gz")
endif()
while(_dravik_doc_packages)
  list(POP_FRONT _dravik_doc_packages _component _package)
  set(_docdir "${CMAKE_INSTALL_DATAROOTDIR}/doc/${_package}")
  install(FILES "${PROJECT_SOURCE_DIR}/packaging/copyright" DESTINATION "${_docdir}"
    COMPONENT ${_component})
  # lintian's overrides, each with its reason.
  install(FILES "${PROJECT_SOURCE_DIR}/packaging/lintian-overrides"
    DESTINATION "${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides" RENAME ${_package}
    COMPONENT ${_component})
  if(DRAVIK_GZIP)
    install(FILES "${_dravik_changelog}.gz" DESTINATION "${_docdir}" COMPONENT ${_component})
  endif()
  foreach(_doc IN LISTS _dravik_doc_${_component})
    install(FILES "${PROJECT_SOURCE_DIR}/${_doc}" DESTINATION "${_docdir}" COMPONENT ${_component})
  endforeach()
endwhile()

# ---- Debian packages -------------------------------------------------------

if(CMAKE_SIZEOF_VOID_P EQUAL 4 AND CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|i.86)$")
  set(_dravik_deb_arch i386)
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64)$")
  set(_dravik_deb_arch amd64)
else()
  set(_dravik_deb_arch "")  # CPack asks dpkg
endif()

set(CPACK_PACKAGE_NAME "dravik")
set(CPACK_PACKAGE_VENDOR "L-Dravik")
set(CPACK_PACKAGE_CONTACT "L-Dravik developers <maintainers@l-dravik.org>")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
# Install through DESTDIR with the real prefix.
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX "/usr")
set(CPACK_STRIP_FILES ON)

set(CPACK_DEB_COMPONENT_INSTALL ON)
# dravik-tools only where the programs are built: a package of the dissector
# alone would claim the programs' package name, and installing the 32-bit one
# would remove the native dravik and dravik-sim.
set(CPACK_COMPONENTS_ALL module dev)
if(DRAVIK_PACKAGE_PROGRAMS)
  list(APPEND CPACK_COMPONENTS_ALL tools)
endif()
if(TARGET dravikd)
  list(APPEND CPACK_COMPONENTS_ALL dravikd)
endif()
# The plug-in and the dev files of several architectures install side by
# side (Multi-Arch: same). CPack cannot write the field, so a script adds it
# to the control files of these packages once they are built.
set(CPACK_DRAVIK_MULTIARCH_SAME libdravik-plugin libdravik-dev)
set(CPACK_POST_BUILD_SCRIPTS "${PROJECT_SOURCE_DIR}/cmake/deb-multi-arch.cmake")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_PACKAGE_SECTION "libs")
set(CPACK_DEBIAN_PACKAGE_PRIORITY "optional")
if(_dravik_deb_arch)
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE "${_dravik_deb_arch}")
endif()
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)

set(CPACK_COMPONENT_MODULE_DISPLAY_NAME "L-Dravik plug-in")
set(CPACK_DEBIAN_MODULE_PACKAGE_NAME "libdravik-plugin")
set(CPACK_DEBIAN_MODULE_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_MODULE_DESCRIPTION
    "Dravik Logical Protocol plug-in for MODBUS field devices
L-Dravik.so is loaded by a host application to read and write registers and
file records of devices that speak the Dravik Logical Protocol (MODBUS PDUs
behind an MBAP header, optionally with a CRC-16), and to pass bytes through
a device to the serial line behind it. It owns no transport: every byte goes
through services the host supplies.")

set(CPACK_COMPONENT_DEV_DISPLAY_NAME "L-Dravik development files")
set(CPACK_DEBIAN_DEV_PACKAGE_NAME "libdravik-dev")
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION "libdevel")
set(CPACK_COMPONENT_DEV_DEPENDS module)
# dravik.pc requires glib-2.0 and json-glib-1.0: a host builds the settings
# objects with them.
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "libglib2.0-dev, libjson-glib-dev, pkg-config | pkgconf")
set(CPACK_DEBIAN_DEV_DESCRIPTION
    "Development files for hosts of the L-Dravik plug-in
The public header dravik.h declares the records that cross the boundary
between a host and L-Dravik.so and every entry point; dravik.pc gives its
compiler flags and, in the variable plugindir, the directory that holds the
plug-in.")

set(CPACK_COMPONENT_TOOLS_DISPLAY_NAME "L-Dravik tools")
set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME "dravik-tools")
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION "utils")
set(CPACK_DEBIAN_TOOLS_PACKAGE_SHLIBDEPS ON)
set(CPACK_COMPONENT_TOOLS_DEPENDS module)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SUGGESTS "tshark | wireshark")
set(CPACK_DEBIAN_TOOLS_DESCRIPTION
    "Tools for the L-Dravik plug-in
dravik drives a device through L-Dravik.so from the command line,
dravik-sim simulates a device on a local TCP port, and dravik.lua lets
Wireshark and tshark decode the Dravik Logical Protocol in every framing.")

set(CPACK_COMPONENT_DRAVIKD_DISPLAY_NAME "dravikd fleet poller")
set(CPACK_DEBIAN_DRAVIKD_PACKAGE_NAME "dravikd")
set(CPACK_DEBIAN_DRAVIKD_PACKAGE_SECTION "net")
set(CPACK_DEBIAN_DRAVIKD_PACKAGE_SHLIBDEPS ON)
set(CPACK_COMPONENT_DRAVIKD_DEPENDS module)
set(CPACK_DEBIAN_DRAVIKD_PACKAGE_SUGGESTS "mosquitto, prometheus, logrotate")
# /etc/logrotate.d/dravikd is the administrator's to change.
set(CPACK_DEBIAN_DRAVIKD_PACKAGE_CONTROL_EXTRA "${PROJECT_SOURCE_DIR}/packaging/dravikd/conffiles")
set(CPACK_DEBIAN_DRAVIKD_DESCRIPTION
    "Fleet poller for devices of the Dravik Logical Protocol
dravikd polls many MODBUS field devices through the L-Dravik plug-in, on TCP
and on serial lines, each on its own interval, and publishes the decoded
values as JSON lines, CSV and MQTT messages, Prometheus metrics and a live
status page. It runs as a systemd service (dravikd.service), started once an
administrator has written the fleet file /etc/dravik/fleet.json.")

include(CPack)

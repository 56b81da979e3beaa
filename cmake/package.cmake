# Installing the engine (cmake --install) and its Debian package (cpack -G DEB). Programs go to
# sbin (the engine, the service manager) and bin (the registry editor, the console); the files
# that stand beside the program to the data folder, where the engine looks for what its home
# lacks; the home itself is made by the package's first install (packaging/postinst).
include(GNUInstallDirs)

set(KORVANE_VERSION 3.0.0)
set(KORVANE_DATA_DIR "${CMAKE_INSTALL_FULL_DATADIR}/korvane")
set(KORVANE_SYSTEMD_UNIT_DIR "/lib/systemd/system" CACHE PATH "Where the systemd units go")
set_source_files_properties(${CMAKE_SOURCE_DIR}/platform/home.cpp PROPERTIES
                            COMPILE_DEFINITIONS "KORVANE_DATA_DIR=\"${KORVANE_DATA_DIR}\"")

install(TARGETS korvane-engine korvane-scm DESTINATION ${CMAKE_INSTALL_SBINDIR})
install(TARGETS korvane-reg korvane-console DESTINATION ${CMAKE_INSTALL_BINDIR})
install(DIRECTORY ${CMAKE_SOURCE_DIR}/home/ DESTINATION ${CMAKE_INSTALL_DATADIR}/korvane)
# The web console's pages, when this build made them.
install(DIRECTORY ${CMAKE_BINARY_DIR}/console-web/ DESTINATION ${CMAKE_INSTALL_DATADIR}/korvane/console-web
        OPTIONAL)
install(PROGRAMS ${CMAKE_SOURCE_DIR}/scripts/setup-home
                 ${CMAKE_SOURCE_DIR}/packaging/setup-package-home
        DESTINATION ${CMAKE_INSTALL_LIBEXECDIR}/korvane)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/korvane.service
              ${CMAKE_SOURCE_DIR}/packaging/korvane-console.service
        DESTINATION ${KORVANE_SYSTEMD_UNIT_DIR})
install(FILES ${CMAKE_SOURCE_DIR}/packaging/korvane.logrotate
        DESTINATION ${CMAKE_INSTALL_FULL_SYSCONFDIR}/logrotate.d RENAME korvane)

# Manual pages and the package's changelog, compressed as Debian keeps them (gzip -9n: no name
# or time stamp inside, so that the same source gives the same bytes).
set(korvane_man_pages
    ${CMAKE_SOURCE_DIR}/docs/man/korvane-engine.8
    ${CMAKE_SOURCE_DIR}/docs/man/korvane-scm.8
    ${CMAKE_SOURCE_DIR}/docs/man/korvane-reg.1
    ${CMAKE_SOURCE_DIR}/console/korvane-console.1)
set(korvane_compressed "")
foreach(source IN LISTS korvane_man_pages ITEMS ${CMAKE_SOURCE_DIR}/packaging/changelog)
  get_filename_component(name ${source} NAME)
  set(output ${CMAKE_BINARY_DIR}/compressed/${name}.gz)
  add_custom_command(OUTPUT ${output}
                     COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/compressed
                     COMMAND gzip -9n -c ${source} > ${output}
                     DEPENDS ${source} VERBATIM)
  list(APPEND korvane_compressed ${output})
  if(source MATCHES "\\.([18])$")
    install(FILES ${output} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${CMAKE_MATCH_1})
  endif()
endforeach()
add_custom_target(korvane-docs ALL DEPENDS ${korvane_compressed})
set(korvane_doc_dir ${CMAKE_INSTALL_DATADIR}/doc/korvane)
install(FILES ${CMAKE_BINARY_DIR}/compressed/changelog.gz ${CMAKE_SOURCE_DIR}/packaging/copyright
        DESTINATION ${korvane_doc_dir})

# The package. Its build installs what the targets above made: build them first (the package
# test builds only these), since the install does not build everything.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME korvane)
set(CPACK_PACKAGE_VERSION ${KORVANE_VERSION})
set(CPACK_PACKAGE_VENDOR "Pelmor Software")
set(CPACK_PACKAGE_CONTACT "Pelmor Software <korvane@pelmor.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "gateway engine for a small network that shares one Internet connection")
set(CPACK_PACKAGE_DESCRIPTION
    "The Korvane engine relays a small network's traffic to the Internet through one
connection: a WWW proxy with a disk cache, FTP, POP3, Telnet and SOCKS proxies,
port mappings, DNS and DHCP services, dial on demand and a history of every
session. It runs as the systemd service korvane, keeps its configuration and
logs in /var/lib/korvane and is administered with korvane-console.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "passwd")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "logrotate")
set(CPACK_STRIP_FILES ON)
file(WRITE ${CMAKE_BINARY_DIR}/package-control/conffiles
     "${CMAKE_INSTALL_FULL_SYSCONFDIR}/logrotate.d/korvane\n")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${CMAKE_SOURCE_DIR}/packaging/postinst
    ${CMAKE_SOURCE_DIR}/packaging/prerm
    ${CMAKE_SOURCE_DIR}/packaging/postrm
    ${CMAKE_BINARY_DIR}/package-control/conffiles)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)

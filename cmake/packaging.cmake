# The installed layout, Debian's: the commands in bin/, the platform's libraries and
# modules together in a private folder of the library directory (the platform finds its
# modules beside libmorvell_base.so), the extension and the demo page in share/morvell, and
# the browsers' system-wide host manifests. packaging/build-deb.sh makes the .deb from it.
include(GNUInstallDirs)

option(MORVELL_PACKAGE "Build for the package: no fallback into the source tree" OFF)
# A build tree's host finds the extension in the source tree; an installed one only beside
# itself, so that no folder outside the package can name the extension it admits.
if(MORVELL_PACKAGE)
  get_target_property(morvell_browser_defs morvell_browser COMPILE_DEFINITIONS)
  list(FILTER morvell_browser_defs EXCLUDE REGEX "^MORVELL_SOURCE_DIR=")
  set_target_properties(morvell_browser PROPERTIES COMPILE_DEFINITIONS "${morvell_browser_defs}")
endif()

set(MORVELL_INSTALL_MODULEDIR ${CMAKE_INSTALL_LIBDIR}/morvell)
set(MORVELL_INSTALL_DATADIR ${CMAKE_INSTALL_DATADIR}/morvell)
set(MORVELL_INSTALLED_HOST ${CMAKE_INSTALL_FULL_BINDIR}/morvell-host)
file(RELATIVE_PATH morvell_bin_to_modules ${CMAKE_INSTALL_FULL_BINDIR}
     ${CMAKE_INSTALL_PREFIX}/${MORVELL_INSTALL_MODULEDIR})

set(morvell_installed_libraries morvell_base morvell_com morvell_advapi morvell_crypt32
    morvell_cryptui morvell_comcat gostcsp msxml4 morvell_ocx)
foreach(t IN LISTS morvell_installed_libraries)
  if(NOT TARGET ${t})
    message(FATAL_ERROR "packaging: no target ${t} to install")
  endif()
  set_target_properties(${t} PROPERTIES INSTALL_RPATH "$ORIGIN")
endforeach()
# The commands find the libraries from where they are, wherever the tree is unpacked.
set_target_properties(morvell morvell_host morvell_demo_server PROPERTIES
                      INSTALL_RPATH "$ORIGIN/${morvell_bin_to_modules}")

# morvell-demo-server sits beside morvell, which runs it for `morvell browser demo`.
install(TARGETS morvell morvell_host morvell_demo_server RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# Libraries are mapped, never run: no execute bit.
install(TARGETS ${morvell_installed_libraries}
        LIBRARY DESTINATION ${MORVELL_INSTALL_MODULEDIR}
        PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)

# bin/../share/morvell/extension is where the host and `browser install` look for it.
install(DIRECTORY ${CMAKE_SOURCE_DIR}/host/browser/extension
        DESTINATION ${MORVELL_INSTALL_DATADIR} PATTERN README.md EXCLUDE)
install(FILES ${CMAKE_SOURCE_DIR}/host/browser/demo/index.html
              ${CMAKE_SOURCE_DIR}/host/browser/demo/demo.js
        DESTINATION ${MORVELL_INSTALL_DATADIR}/demo)

# The host manifests `morvell browser install --system` would write, the same bytes: the
# Chromium id is the one the extension's key gives (EXTENSION_ID), the Firefox one its gecko id.
file(READ ${CMAKE_SOURCE_DIR}/host/browser/extension/EXTENSION_ID morvell_chrome_id)
string(STRIP "${morvell_chrome_id}" morvell_chrome_id)
file(READ ${CMAKE_SOURCE_DIR}/host/browser/extension/manifest.json morvell_ext_manifest)
string(JSON morvell_gecko_id ERROR_VARIABLE morvell_no_gecko_id
       GET "${morvell_ext_manifest}" browser_specific_settings gecko id)
if(morvell_no_gecko_id)
  set(morvell_gecko_id "morvell@morvell.ru")
endif()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             ${CMAKE_SOURCE_DIR}/host/browser/extension/EXTENSION_ID
             ${CMAKE_SOURCE_DIR}/host/browser/extension/manifest.json)
set(morvell_manifest_head "{\"name\":\"ru.morvell.host\",\"description\":\"Morvell: GOST keys, requests and signatures for web pages\",\"path\":\"${MORVELL_INSTALLED_HOST}\",\"type\":\"stdio\"")
file(WRITE ${CMAKE_BINARY_DIR}/packaging/chromium/ru.morvell.host.json
     "${morvell_manifest_head},\"allowed_origins\":[\"chrome-extension://${morvell_chrome_id}/\"]}\n")
file(WRITE ${CMAKE_BINARY_DIR}/packaging/firefox/ru.morvell.host.json
     "${morvell_manifest_head},\"allowed_extensions\":[\"${morvell_gecko_id}\"]}\n")
install(FILES ${CMAKE_BINARY_DIR}/packaging/chromium/ru.morvell.host.json
        DESTINATION ${CMAKE_INSTALL_FULL_SYSCONFDIR}/chromium/native-messaging-hosts)
install(FILES ${CMAKE_BINARY_DIR}/packaging/chromium/ru.morvell.host.json
        DESTINATION ${CMAKE_INSTALL_FULL_SYSCONFDIR}/opt/chrome/native-messaging-hosts)
install(FILES ${CMAKE_BINARY_DIR}/packaging/firefox/ru.morvell.host.json
        DESTINATION ${CMAKE_INSTALL_PREFIX}/lib/mozilla/native-messaging-hosts)

# morvell(1) is made from the built command's own help, so it lists what --help lists.
# Built on request (the package build asks for it), not by every build of the tree.
add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/packaging/morvell.1
                   COMMAND perl ${CMAKE_SOURCE_DIR}/packaging/make-manpage.pl $<TARGET_FILE:morvell>
                           ${CMAKE_SOURCE_DIR}/packaging/morvell.1.in
                           ${CMAKE_BINARY_DIR}/packaging/morvell.1
                           ${CMAKE_INSTALL_PREFIX}/${MORVELL_INSTALL_MODULEDIR}
                           ${CMAKE_INSTALL_PREFIX}/${MORVELL_INSTALL_DATADIR}
                   DEPENDS morvell ${CMAKE_SOURCE_DIR}/packaging/make-manpage.pl
                           ${CMAKE_SOURCE_DIR}/packaging/morvell.1.in
                   VERBATIM)
add_custom_target(morvell_man DEPENDS ${CMAKE_BINARY_DIR}/packaging/morvell.1)
install(FILES ${CMAKE_BINARY_DIR}/packaging/morvell.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1
        OPTIONAL)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/morvell-host.1
              ${CMAKE_SOURCE_DIR}/packaging/morvell-demo-server.1
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/bash-completion/morvell
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)

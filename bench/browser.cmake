# The browser round trip (page → extension → morvell-host → page) in headless Chromium: a node
# script, not a Google Benchmark program. bin/bench_browser runs it with this build's morvell,
# so `./run bench` picks it up with the others; `cmake --build … --target bench_browser` too.
# Its packages come from `npm ci --prefix tests/browser`.
find_program(MORVELL_NODE node)
if(MORVELL_NODE AND TARGET morvell AND TARGET morvell_host)
  file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/bin/bench_browser
       CONTENT "#!/bin/sh\nexec env MORVELL_BIN='$<TARGET_FILE:morvell>' MORVELL_MODULE_DIR='${CMAKE_BINARY_DIR}/lib' '${MORVELL_NODE}' '${CMAKE_CURRENT_LIST_DIR}/browser/roundtrip.js' \"$@\"\n"
       FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  add_custom_target(bench_browser COMMAND ${CMAKE_BINARY_DIR}/bin/bench_browser
                    DEPENDS morvell morvell_host USES_TERMINAL)
endif()

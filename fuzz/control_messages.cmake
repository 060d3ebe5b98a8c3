# The control's CheckSignature and DecryptMessage through IDispatch on Morvell.ocx, in a
# profile holding the RFC 4491 certificate and key.
morvell_fuzz_target(control_messages SOURCES ${CMAKE_CURRENT_LIST_DIR}/control_messages.cpp
                    LIBS morvell_admin morvell_common morvell_crypt32 morvell_advapi PkgConfig::LIBXML2)
target_compile_definitions(fuzz_control_messages PRIVATE
                           RFC4491_CERT="${CMAKE_CURRENT_LIST_DIR}/../tests/fixtures/certs/rfc4491.der")
add_dependencies(fuzz_control_messages morvell_modules)

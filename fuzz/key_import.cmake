# The key file reader of `morvell store import --key`: PKCS#8 and PKCS#12 as peers write them.
morvell_fuzz_target(key_import SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/key_import.cpp
                    LIBS morvell_admin)

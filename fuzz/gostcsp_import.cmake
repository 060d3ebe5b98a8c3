# Key blobs from outside through CryptImportKey: public keys, agreement keys, wrapped keys.
morvell_fuzz_target(gostcsp_import SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/gostcsp_import.cpp
                    LIBS morvell_advapi)
add_dependencies(fuzz_gostcsp_import gostcsp)

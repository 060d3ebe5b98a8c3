# CertNameToStrW on arbitrary encoded names: the buffer contract and what the text holds.
morvell_fuzz_target(name_to_str SOURCES ${CMAKE_CURRENT_LIST_DIR}/name_to_str.cpp LIBS morvell_crypt32)

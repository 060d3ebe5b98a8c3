# Enveloped messages: decoding, recipient parameters and decryption with real keys.
morvell_fuzz_target(enveloped_message SOURCES ${CMAKE_CURRENT_LIST_DIR}/enveloped_message.cpp LIBS morvell_crypt32)
add_dependencies(fuzz_enveloped_message gostcsp)

# Signed messages: decoding, every parameter and verification on arbitrary bytes.
morvell_fuzz_target(signed_message SOURCES ${CMAKE_CURRENT_LIST_DIR}/signed_message.cpp LIBS morvell_crypt32)
if(TARGET gostcsp)
  add_dependencies(fuzz_signed_message gostcsp)
endif()

# Signed messages: decoding, every parameter and verification on arbitrary bytes.
morvell_fuzz_target(signed_message SOURCES ${CMAKE_CURRENT_LIST_DIR}/signed_message.cpp LIBS morvell_crypt32)
# The invariants read BER with the platform's own converter (src/der.h).
target_include_directories(fuzz_signed_message PRIVATE ${CMAKE_CURRENT_LIST_DIR}/../platform/crypt32/src)
add_dependencies(fuzz_signed_message gostcsp)

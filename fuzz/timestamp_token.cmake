# RFC 3161 tokens: CryptVerifyTimeStampSignature on arbitrary bytes.
morvell_fuzz_target(timestamp_token SOURCES ${CMAKE_CURRENT_LIST_DIR}/timestamp_token.cpp LIBS morvell_crypt32)
add_dependencies(fuzz_timestamp_token gostcsp)

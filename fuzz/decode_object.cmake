# The structure decoders and CryptFormatObject formatters the reports reach, on arbitrary DER.
morvell_fuzz_target(decode_object SOURCES ${CMAKE_CURRENT_LIST_DIR}/decode_object.cpp LIBS morvell_crypt32)

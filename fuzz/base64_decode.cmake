# Base64Decode on arbitrary text: bounds, counts and the round trip through the encoder.
morvell_fuzz_target(base64_decode SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/base64_decode.cpp
                    LIBS morvell_common)

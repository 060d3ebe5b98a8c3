# The native messaging frames: the frame reader and the request parser of morvell-host.
morvell_fuzz_target(native_messaging SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/native_messaging.cpp
                    LIBS morvell_browser_proto)

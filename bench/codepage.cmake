include(${CMAKE_SOURCE_DIR}/platform/base/bench/codepage.cmake)

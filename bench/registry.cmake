include(${CMAKE_SOURCE_DIR}/platform/base/bench/registry.cmake)

# Registry reads within a scripted call, per call and outside calls; enumeration; a write and a
# read. Included from bench/ (bench/registry.cmake).
add_executable(bench_registry ${CMAKE_SOURCE_DIR}/platform/base/bench/registry_bench.cpp)
target_link_libraries(bench_registry PRIVATE morvell_base benchmark::benchmark)

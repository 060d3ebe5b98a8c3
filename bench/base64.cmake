# Base64: our codec (with its line layout and skipping rules) against OpenSSL's block codec.
add_executable(bench_base64 ${CMAKE_CURRENT_SOURCE_DIR}/base64_bench.cpp)
target_link_libraries(bench_base64 PRIVATE morvell_common PkgConfig::OPENSSL benchmark::benchmark)

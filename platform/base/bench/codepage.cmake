# Code-page conversion on a megabyte of Base64 text and of Cyrillic text, ours against glibc
# iconv. Included from bench/ (bench/codepage.cmake: include(${CMAKE_SOURCE_DIR}/platform/base/bench/codepage.cmake)).
add_executable(bench_codepage ${CMAKE_SOURCE_DIR}/platform/base/bench/codepage_bench.cpp)
target_link_libraries(bench_codepage PRIVATE morvell_base benchmark::benchmark)

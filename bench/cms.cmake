# CMS SignedData: crypt32 signing and verification against OpenSSL's CMS with the GOST engine.
add_executable(bench_cms ${CMAKE_CURRENT_LIST_DIR}/cms_bench.cpp)
target_link_libraries(bench_cms PRIVATE morvell_crypt32 PkgConfig::OPENSSL benchmark::benchmark)
add_dependencies(bench_cms gostcsp)

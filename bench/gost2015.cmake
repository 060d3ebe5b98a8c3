# The GOST R 34.12-2015 ciphers of the provider's sources: Kuznyechik and Magma CTR-ACPKM on
# 1 MiB, against OpenSSL's GOST engine through libcrypto when the engine loads.
add_executable(bench_gost2015 ${CMAKE_CURRENT_SOURCE_DIR}/gost2015_bench.cpp)
# The provider's cipher library, optimised as the provider builds it.
target_link_libraries(bench_gost2015 PRIVATE morvell_gostcipher PkgConfig::OPENSSL benchmark::benchmark)

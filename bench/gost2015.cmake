# The GOST R 34.12-2015 ciphers of the provider's sources: Kuznyechik and Magma CTR-ACPKM on
# 1 MiB, against OpenSSL's GOST engine through libcrypto when the engine loads.
set(gost2015_src ${CMAKE_SOURCE_DIR}/platform/gostcsp/src)
add_executable(bench_gost2015 ${CMAKE_CURRENT_SOURCE_DIR}/gost2015_bench.cpp
                              ${gost2015_src}/gost_kuznyechik.cpp ${gost2015_src}/gost_magma.cpp
                              ${gost2015_src}/gost_modes.cpp ${gost2015_src}/gost_fast.cpp
                              ${gost2015_src}/gost_kdf.cpp)
target_include_directories(bench_gost2015 PRIVATE ${gost2015_src})
target_link_libraries(bench_gost2015 PRIVATE PkgConfig::NETTLE PkgConfig::OPENSSL benchmark::benchmark)
set_source_files_properties(${gost2015_src}/gost_kuznyechik.cpp ${gost2015_src}/gost_modes.cpp
                            ${gost2015_src}/gost_fast.cpp PROPERTIES COMPILE_OPTIONS "-O3")

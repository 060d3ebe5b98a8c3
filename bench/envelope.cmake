# Enveloping and opening through IDispatch beside OpenSSL's CMS with the GOST engine.
add_executable(bench_envelope ${CMAKE_CURRENT_LIST_DIR}/envelope_bench.cpp)
target_link_libraries(bench_envelope PRIVATE morvell_admin morvell_crypt32 morvell_advapi
                      morvell_base PkgConfig::OPENSSL benchmark::benchmark)
add_dependencies(bench_envelope morvell_ocx gostcsp)

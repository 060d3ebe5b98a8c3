# CAdES-BES signing as a page scripts it (SignBatch, SignHash through IDispatch) beside
# OpenSSL's CMS_sign with CAdES attributes and the GOST engine, in one run.
add_executable(bench_cades ${CMAKE_CURRENT_LIST_DIR}/cades_bench.cpp)
target_link_libraries(bench_cades PRIVATE morvell_admin morvell_crypt32 morvell_advapi morvell_base
                      PkgConfig::OPENSSL benchmark::benchmark)
add_dependencies(bench_cades morvell morvell_modules)

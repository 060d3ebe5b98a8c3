# Signing and verification as a page scripts them (SignUTF8TextMsg, SignFile, CheckSignature
# through IDispatch) beside OpenSSL's CMS with the GOST engine, in one run.
add_executable(bench_signing ${CMAKE_CURRENT_LIST_DIR}/signing_bench.cpp)
target_link_libraries(bench_signing PRIVATE morvell_admin morvell_crypt32 morvell_advapi morvell_base
                      PkgConfig::OPENSSL benchmark::benchmark)
target_compile_definitions(bench_signing PRIVATE MORVELL_BINARY="$<TARGET_FILE:morvell>")
add_dependencies(bench_signing morvell morvell_ocx)
add_dependencies(bench_signing morvell_modules)

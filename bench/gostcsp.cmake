# The GOST provider through the provider functions: hashing, signing, verifying, CFB, VKO.
add_executable(bench_gostcsp ${CMAKE_CURRENT_SOURCE_DIR}/gostcsp_bench.cpp)
target_link_libraries(bench_gostcsp PRIVATE morvell_advapi benchmark::benchmark)
add_dependencies(bench_gostcsp gostcsp)

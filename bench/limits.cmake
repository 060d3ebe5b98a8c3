# The control's inputs at and over its limits at full size (64 MiB of Base64, 10000-deep DER,
# 100000-deep XML, 5000 signers and recipients): time and peak resident memory of each call,
# measured in a child process per case. The cases are those of tests/reliability/limits.
add_executable(bench_limits ${CMAKE_CURRENT_LIST_DIR}/limits_bench.cpp
               ${CMAKE_SOURCE_DIR}/tests/reliability/limits/limit_cases.cpp)
target_include_directories(bench_limits PRIVATE ${CMAKE_SOURCE_DIR}/tests/reliability/limits
                           ${CMAKE_SOURCE_DIR}/tests/support)
target_link_libraries(bench_limits PRIVATE morvell_admin morvell_crypt32 morvell_base
                      benchmark::benchmark)
add_dependencies(bench_limits morvell_modules)

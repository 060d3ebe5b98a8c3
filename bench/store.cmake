# The personal store the way the control walks it: thumbprint lookup and key-container listing.
add_executable(bench_store ${CMAKE_CURRENT_LIST_DIR}/store_bench.cpp)
target_include_directories(bench_store PRIVATE ${CMAKE_CURRENT_LIST_DIR}/../platform/crypt32/src
                           ${CMAKE_CURRENT_LIST_DIR}/../tests/platform/crypt32/certs
                           ${CMAKE_CURRENT_LIST_DIR}/../tests/support)
target_link_libraries(bench_store PRIVATE morvell_crypt32 benchmark::benchmark)

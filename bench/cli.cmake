# A whole `morvell call` per invocation beside the same `openssl cms … -engine gost` command, in
# one run: what a user waits for when a script runs the command once per document.
add_executable(bench_cli ${CMAKE_CURRENT_LIST_DIR}/cli_bench.cpp)
target_link_libraries(bench_cli PRIVATE benchmark::benchmark)
target_compile_definitions(bench_cli PRIVATE MORVELL_BINARY="$<TARGET_FILE:morvell>")
add_dependencies(bench_cli morvell morvell_ocx)
add_dependencies(bench_cli morvell_modules)

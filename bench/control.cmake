# The control's scripted calls through IDispatch, as a page makes them.
add_executable(bench_control ${CMAKE_CURRENT_LIST_DIR}/control_bench.cpp)
target_link_libraries(bench_control PRIVATE morvell_admin morvell_crypt32 morvell_base
                      benchmark::benchmark)
add_dependencies(bench_control morvell_ocx morvell)

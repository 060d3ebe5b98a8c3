# The DOM document's load: a request description, and documents built to make libxml2 work in
# the square of their size (300,000 attributes on one element, plain and behind an error),
# which the load refuses before libxml2 sees them.
add_executable(bench_xml ${CMAKE_CURRENT_LIST_DIR}/xml_bench.cpp)
target_compile_definitions(bench_xml PRIVATE
                           MORVELL_SAMPLE_REQUEST="${CMAKE_SOURCE_DIR}/tests/fixtures/requests/sample.xml")
target_link_libraries(bench_xml PRIVATE morvell_msxml_objects benchmark::benchmark)

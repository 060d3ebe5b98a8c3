# The request description reader: UTF-16 text through GenerateRequest's loading and reading
# path into a request model, without key generation.
morvell_fuzz_target(request_xml SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/request_xml.cpp
                    LIBS morvell_request)
add_dependencies(fuzz_request_xml msxml4)

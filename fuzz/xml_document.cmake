# The DOM document: UTF-16 text through loadXML and a walk of everything it produced.
morvell_fuzz_target(xml_document SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/xml_document.cpp
                    LIBS morvell_msxml_objects)

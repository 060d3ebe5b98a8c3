# Certificates: CertCreateCertificateContext on arbitrary bytes.
morvell_fuzz_target(cert_context SOURCES ${CMAKE_CURRENT_LIST_DIR}/cert_context.cpp LIBS morvell_crypt32)
target_include_directories(fuzz_cert_context PRIVATE ${CMAKE_CURRENT_LIST_DIR}/../platform/crypt32/src
                           ${CMAKE_CURRENT_LIST_DIR}/../tests/platform/crypt32/certs
                           ${CMAKE_CURRENT_LIST_DIR}/../tests/support)

# PKCS#10 requests: X509_CERT, X509_CERT_REQUEST_TO_BE_SIGNED and the extension-request
# attributes, as the request report reads them, each written back through the encoder.
morvell_fuzz_target(request_decode SOURCES ${CMAKE_CURRENT_LIST_DIR}/request_decode.cpp LIBS morvell_crypt32)

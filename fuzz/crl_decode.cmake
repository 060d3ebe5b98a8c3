# CRLs: CertCreateCRLContext and CryptDecodeObject(X509_CERT_CRL_TO_BE_SIGNED) on arbitrary bytes.
morvell_fuzz_target(crl_decode SOURCES ${CMAKE_CURRENT_LIST_DIR}/crl_decode.cpp LIBS morvell_crypt32)

# The control's reports (RequestParser, CertChecker, CertPrint) through IDispatch on
# Morvell.ocx in a throw-away profile, as a page calls them.
morvell_fuzz_target(control_reports SOURCES ${CMAKE_CURRENT_LIST_DIR}/control_reports.cpp
                    LIBS morvell_admin morvell_common morvell_crypt32 PkgConfig::LIBXML2)
add_dependencies(fuzz_control_reports morvell_modules)

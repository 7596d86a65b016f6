# The trivial C CGI program the start-up and web-server figures are compared with, and the
# alternating timer of the start-up figure. Built always (both are tiny) so that the benchmark
# scripts need nothing else.
add_executable(trivial_cgi ${CMAKE_CURRENT_LIST_DIR}/trivial_cgi.c)
add_executable(alternate ${CMAKE_CURRENT_LIST_DIR}/alternate.c)
set_target_properties(trivial_cgi alternate PROPERTIES
                      RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bench)
target_link_libraries(trivial_cgi PRIVATE vz_flags)
target_link_libraries(alternate PRIVATE vz_flags)

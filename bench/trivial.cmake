# The trivial C CGI program the start-up and web-server figures are compared with. Built always
# (it is tiny) so that the benchmark scripts need nothing else.
add_executable(trivial_cgi ${CMAKE_CURRENT_LIST_DIR}/trivial_cgi.c)
set_target_properties(trivial_cgi PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bench)

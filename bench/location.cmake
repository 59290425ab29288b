# Location report decoding and JSON.
add_executable(bench_location ${CMAKE_CURRENT_LIST_DIR}/location_bench.cpp)
target_link_libraries(bench_location PRIVATE driver::jt808 benchmark::benchmark)

# The per-report work of the terminal service: point fields and document, record update document.
add_executable(bench_location_report ${CMAKE_CURRENT_LIST_DIR}/location_report_bench.cpp)
target_include_directories(bench_location_report PRIVATE ${CMAKE_SOURCE_DIR}/src/terminal/src)
target_link_libraries(bench_location_report PRIVATE driver::terminal driver::runtime benchmark::benchmark)

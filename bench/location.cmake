# Location report decoding and JSON.
add_executable(bench_location ${CMAKE_CURRENT_LIST_DIR}/location_bench.cpp)
target_link_libraries(bench_location PRIVATE driver::jt808 benchmark::benchmark)

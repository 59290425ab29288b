# Data point publishing: WritePointsAsync of a 35-field point up to the connector.
add_executable(bench_points ${CMAKE_CURRENT_LIST_DIR}/points_write_bench.cpp)
target_link_libraries(bench_points PRIVATE driver::runtime benchmark::benchmark)
target_compile_options(bench_points PRIVATE -Wno-missing-field-initializers)

# The counting hooks on their own.
add_executable(bench_metrics ${CMAKE_CURRENT_LIST_DIR}/metrics_bench.cpp)
target_link_libraries(bench_metrics PRIVATE driver::metrics benchmark::benchmark)

# Benchmarks of frame splitting, unescaping and header decoding.
add_executable(jt808_codec_bench ${CMAKE_CURRENT_LIST_DIR}/codec_bench.cpp)
target_link_libraries(jt808_codec_bench PRIVATE driver::jt808 benchmark::benchmark_main)

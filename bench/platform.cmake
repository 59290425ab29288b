# The record update (UpdateTableData) against the fake platform in a process of
# its own: the gRPC library's callback call against the runtime's HTTP/2 channel.
if(TARGET fake-platform AND TARGET test_support)
  add_executable(bench_update_table_data ${CMAKE_CURRENT_LIST_DIR}/update_table_data_bench.cpp)
  target_include_directories(bench_update_table_data PRIVATE ${CMAKE_SOURCE_DIR}/src/runtime/src)
  target_link_libraries(bench_update_table_data PRIVATE driver::runtime driver_proto test_support benchmark::benchmark)
  target_compile_definitions(bench_update_table_data PRIVATE FAKE_PLATFORM_BIN="$<TARGET_FILE:fake-platform>")
  add_dependencies(bench_update_table_data fake-platform)
endif()

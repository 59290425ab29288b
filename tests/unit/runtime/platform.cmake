# Unit tests of the driver service documents and the network error advice.
add_executable(runtime_platform_test
  ${CMAKE_CURRENT_LIST_DIR}/platform/wire_documents_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/platform/tcp_err_suggest_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/platform/task_pool_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/platform/rfc3339_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/platform/platform_tls_test.cpp)
target_include_directories(runtime_platform_test PRIVATE ${CMAKE_SOURCE_DIR}/src/runtime/src ${CMAKE_SOURCE_DIR}/tests/support)
target_link_libraries(runtime_platform_test PRIVATE driver::runtime GTest::gtest_main nlohmann_json::nlohmann_json)
gtest_discover_tests(runtime_platform_test DISCOVERY_TIMEOUT 60)

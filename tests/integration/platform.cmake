# The session client and the reporting operations against the fake driver
# service on 127.0.0.1 (and a private mosquitto for the publications).
add_executable(platform_integration_test
  ${CMAKE_CURRENT_LIST_DIR}/platform/session_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/platform/report_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/platform/update_channel_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/platform/update_channel_faults_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/platform/update_channel_routing_test.cpp)
# update_channel_test.cpp and update_channel_faults_test.cpp drive the runtime's HTTP/2 channel directly.
target_include_directories(platform_integration_test PRIVATE ${CMAKE_CURRENT_LIST_DIR}/platform
                           ${CMAKE_SOURCE_DIR}/src/runtime/src)
target_link_libraries(platform_integration_test PRIVATE driver::runtime driver_proto fake_platform test_support
                      GTest::gtest_main nlohmann_json::nlohmann_json)
gtest_discover_tests(platform_integration_test DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 120)
# The platform link over TLS, where the build has it.
if(JT808_PLATFORM_TLS)
  target_sources(platform_integration_test PRIVATE ${CMAKE_CURRENT_LIST_DIR}/platform/tls_test.cpp)
  target_compile_definitions(platform_integration_test PRIVATE
    JT808_TEST_CERTS_SCRIPT="${CMAKE_SOURCE_DIR}/tests/support/make-test-certs.sh")
endif()

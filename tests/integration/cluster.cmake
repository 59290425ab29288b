# Driver processes of one group behind a private mosquitto, each with its own
# stand-in platform, and terminals on 127.0.0.1.
if(TARGET jt808-driver-under-test)
  add_executable(cluster_integration_test ${CMAKE_CURRENT_LIST_DIR}/cluster/cluster_test.cpp)
  target_link_libraries(cluster_integration_test PRIVATE jt808_sim_core fake_platform test_support driver::jt808
                        GTest::gtest_main nlohmann_json::nlohmann_json)
  target_compile_definitions(cluster_integration_test PRIVATE
                             DRIVER_BINARY="$<TARGET_FILE:jt808-driver-under-test>")
  add_dependencies(cluster_integration_test jt808-driver-under-test)
  gtest_discover_tests(cluster_integration_test DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 180)
endif()

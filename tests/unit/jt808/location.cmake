# Location report body and active-safety item tests.
add_executable(jt808_location_tests
  ${CMAKE_CURRENT_LIST_DIR}/location_time_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/location_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/batch_location_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/active_safety_test.cpp
)
target_link_libraries(jt808_location_tests PRIVATE driver::jt808 GTest::gtest_main)
target_include_directories(jt808_location_tests PRIVATE ${CMAKE_SOURCE_DIR}/tests/support)
gtest_discover_tests(jt808_location_tests DISCOVERY_TIMEOUT 60)

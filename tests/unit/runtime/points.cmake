# Data points and value conversion.
add_executable(points_tests
  ${CMAKE_CURRENT_LIST_DIR}/decimal_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/convert_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/points_writer_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/points_app_test.cpp
)
target_link_libraries(points_tests PRIVATE driver::runtime GTest::gtest_main)
target_include_directories(points_tests PRIVATE ${CMAKE_SOURCE_DIR}/tests/support)
target_compile_options(points_tests PRIVATE -Wno-missing-field-initializers)
gtest_discover_tests(points_tests DISCOVERY_TIMEOUT 60)

# Published on a private mosquitto and read back (needs the integration helpers).
if(JT808_BUILD_INTEGRATION)
  add_executable(points_publish_test ${CMAKE_CURRENT_LIST_DIR}/points_publish_test.cpp)
  target_link_libraries(points_publish_test PRIVATE driver::runtime test_support GTest::gtest_main)
  target_compile_options(points_publish_test PRIVATE -Wno-missing-field-initializers)
  gtest_discover_tests(points_publish_test DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 120)
endif()

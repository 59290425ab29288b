# Data points and value conversion.
add_executable(points_tests
  ${CMAKE_CURRENT_LIST_DIR}/decimal_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/convert_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/points_writer_test.cpp
)
target_link_libraries(points_tests PRIVATE driver::runtime GTest::gtest_main)
target_compile_options(points_tests PRIVATE -Wno-missing-field-initializers)
gtest_discover_tests(points_tests DISCOVERY_TIMEOUT 60)

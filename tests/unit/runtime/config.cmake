# Configuration loading, start-up statuses, the application lifecycle and the
# diagnostics endpoint.
find_package(yaml-cpp REQUIRED)
add_executable(runtime_config_tests
  ${CMAKE_CURRENT_LIST_DIR}/config_loader_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/config_format_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/config_reference_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/config_pprof_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/app_lifecycle_test.cpp)
# The driver run as a child process (fork, exec, kill, pipes): Linux only.
if(NOT WIN32)
  target_sources(runtime_config_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR}/app_process_test.cpp)
endif()
target_link_libraries(runtime_config_tests PRIVATE driver::runtime driver::logging PkgConfig::CPP_HTTPLIB GTest::gtest_main)
target_include_directories(runtime_config_tests PRIVATE ${CMAKE_SOURCE_DIR}/tests/support)
target_compile_definitions(runtime_config_tests PRIVATE JT808_DRIVER_BIN="$<TARGET_FILE:jt808-driver>"
  JT808_ETC_DIR="${CMAKE_SOURCE_DIR}/etc/" JT808_DOCS_DIR="${CMAKE_SOURCE_DIR}/docs"
  JT808_PACKAGING_DIR="${CMAKE_SOURCE_DIR}/packaging")
add_dependencies(runtime_config_tests jt808-driver)
gtest_discover_tests(runtime_config_tests DISCOVERY_TIMEOUT 60)

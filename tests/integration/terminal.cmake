# The terminal service over the real stack: a private mosquitto, the fake
# driver service pushing a fleet, the driver process and terminals on 127.0.0.1.
if(TARGET fake_platform AND TARGET test_support AND TARGET jt808_sim_core AND TARGET driver_terminal)
  # The driver's own entry point, so that the tests see what an operator sees
  # (version line, start-up lines and their format included).
  add_executable(jt808-driver-under-test ${CMAKE_SOURCE_DIR}/src/main.cpp)
  target_link_libraries(jt808-driver-under-test PRIVATE driver::terminal driver::runtime)

  add_executable(terminal_integration_test ${CMAKE_CURRENT_LIST_DIR}/terminal/terminal_test.cpp)
  target_include_directories(terminal_integration_test PRIVATE ${CMAKE_CURRENT_LIST_DIR}/terminal)
  target_link_libraries(terminal_integration_test PRIVATE jt808_sim_core fake_platform test_support driver::jt808
                        GTest::gtest_main nlohmann_json::nlohmann_json)
  target_compile_definitions(terminal_integration_test PRIVATE
                             DRIVER_BINARY="$<TARGET_FILE:jt808-driver-under-test>"
                             SIM_BINARY="$<TARGET_FILE:jt808-sim>")
  add_dependencies(terminal_integration_test jt808-driver-under-test jt808-sim)
  gtest_discover_tests(terminal_integration_test DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 120)

  # 1,000 terminals reporting every second for 60 s; run by hand, not part of ctest.
  add_executable(terminal_load_run ${CMAKE_CURRENT_LIST_DIR}/terminal/load_run.cpp)
  target_include_directories(terminal_load_run PRIVATE ${CMAKE_CURRENT_LIST_DIR}/terminal)
  target_link_libraries(terminal_load_run PRIVATE jt808_sim_core fake_platform test_support
                        nlohmann_json::nlohmann_json)
  target_compile_definitions(terminal_load_run PRIVATE DRIVER_BINARY="$<TARGET_FILE:jt808-driver-under-test>")
  add_dependencies(terminal_load_run jt808-driver-under-test)
endif()

# The operator's view of the running driver: /sessions, /metrics and the live
# page in headless chromium (skipped when chromium is absent).
if(TARGET jt808-driver-under-test)
  add_executable(operations_integration_test ${CMAKE_CURRENT_LIST_DIR}/terminal/operations_test.cpp)
  target_include_directories(operations_integration_test PRIVATE ${CMAKE_CURRENT_LIST_DIR}/terminal)
  target_link_libraries(operations_integration_test PRIVATE jt808_sim_core fake_platform test_support driver::jt808
                        GTest::gtest_main nlohmann_json::nlohmann_json PkgConfig::CPP_HTTPLIB)
  target_compile_definitions(operations_integration_test PRIVATE
                             DRIVER_BINARY="$<TARGET_FILE:jt808-driver-under-test>")
  add_dependencies(operations_integration_test jt808-driver-under-test)
  gtest_discover_tests(operations_integration_test DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 180)
endif()

# Connectors against real brokers: a private mosquitto and rabbitmq-server, librdkafka's mock cluster.
add_executable(mq_integration_test
  ${CMAKE_CURRENT_LIST_DIR}/mq/mqtt_client_test.cpp
)
target_link_libraries(mq_integration_test PRIVATE driver::mq test_support GTest::gtest_main)
gtest_discover_tests(mq_integration_test DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)

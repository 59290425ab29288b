# Helpers for integration tests: private brokers on free ports and plain clients for assertions.
find_package(PahoMqttCpp REQUIRED)
find_package(rabbitmq-c REQUIRED)
add_library(test_support STATIC
  ${CMAKE_SOURCE_DIR}/tests/support/mosquitto.cpp
  ${CMAKE_SOURCE_DIR}/tests/support/mqtt_subscriber.cpp
  ${CMAKE_SOURCE_DIR}/tests/support/child_process.cpp
  ${CMAKE_SOURCE_DIR}/tests/support/rabbit_consumer.cpp
  ${CMAKE_SOURCE_DIR}/tests/support/rabbitmq.cpp
)
target_include_directories(test_support PUBLIC ${CMAKE_SOURCE_DIR}/tests/support)
target_link_libraries(test_support PUBLIC PahoMqttCpp::paho-mqttpp3 rabbitmq::rabbitmq fmt::fmt Threads::Threads)

# librdkafka's in-process mock cluster, for the Kafka connector's tests.
pkg_check_modules(TEST_SUPPORT_RDKAFKA REQUIRED IMPORTED_TARGET rdkafka)
add_library(test_kafka_mock STATIC ${CMAKE_SOURCE_DIR}/tests/support/kafka_mock.cpp)
target_include_directories(test_kafka_mock PUBLIC ${CMAKE_SOURCE_DIR}/tests/support)
target_link_libraries(test_kafka_mock PUBLIC PkgConfig::TEST_SUPPORT_RDKAFKA)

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

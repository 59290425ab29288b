# MQTT publish throughput: the connector beside a bare Paho client, against a private mosquitto.
if(TARGET test_support)
  find_package(PahoMqttCpp REQUIRED)
  add_executable(mq_bench ${CMAKE_CURRENT_LIST_DIR}/mq_publish_bench.cpp)
  target_link_libraries(mq_bench PRIVATE driver::mq test_support PahoMqttCpp::paho-mqttpp3 benchmark::benchmark)
endif()

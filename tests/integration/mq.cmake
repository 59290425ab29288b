# Connectors against real brokers: a private mosquitto and rabbitmq-server, librdkafka's mock cluster.
add_executable(mq_mqtt_test ${CMAKE_CURRENT_LIST_DIR}/mq/mqtt_client_test.cpp)
target_link_libraries(mq_mqtt_test PRIVATE driver::mq test_support GTest::gtest_main)
gtest_discover_tests(mq_mqtt_test DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 120)

# Brokers that misbehave (a stand-in on a loopback port) and closing from any thread.
add_executable(mq_mqtt_session_test ${CMAKE_CURRENT_LIST_DIR}/mq/mqtt_session_test.cpp)
target_link_libraries(mq_mqtt_session_test PRIVATE driver::mq test_support GTest::gtest_main)
gtest_discover_tests(mq_mqtt_session_test DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 120)

# MQTT over TLS, in builds with OpenSSL.
find_package(OpenSSL)
if(OpenSSL_FOUND)
  add_executable(mq_mqtt_tls_test ${CMAKE_CURRENT_LIST_DIR}/mq/mqtt_tls_test.cpp)
  target_compile_definitions(mq_mqtt_tls_test
    PRIVATE JT808_TEST_CERTS_SCRIPT="${CMAKE_SOURCE_DIR}/tests/support/make-test-certs.sh")
  target_link_libraries(mq_mqtt_tls_test PRIVATE driver::mq test_support GTest::gtest_main)
  gtest_discover_tests(mq_mqtt_tls_test DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 120)
endif()

# One ctest entry for the whole binary: it starts one rabbitmq-server for all its tests.
add_executable(mq_rabbit_test ${CMAKE_CURRENT_LIST_DIR}/mq/rabbit_client_test.cpp)
target_link_libraries(mq_rabbit_test PRIVATE driver::mq test_support GTest::gtest_main)
add_test(NAME mq_rabbit_test COMMAND mq_rabbit_test)
set_tests_properties(mq_rabbit_test PROPERTIES TIMEOUT 300)

add_executable(mq_kafka_test ${CMAKE_CURRENT_LIST_DIR}/mq/kafka_client_test.cpp)
pkg_check_modules(MQ_TEST_RDKAFKA REQUIRED IMPORTED_TARGET rdkafka++ rdkafka)
target_link_libraries(mq_kafka_test PRIVATE driver::mq test_support PkgConfig::MQ_TEST_RDKAFKA GTest::gtest_main)
gtest_discover_tests(mq_kafka_test DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 120)

# TLS: a private rabbitmq-server with a TLS listener, and TLS fronts (tls_front.cpp)
# that present the test certificates in front of a plain broker port.
find_package(OpenSSL REQUIRED)
add_library(mq_tls_front STATIC ${CMAKE_CURRENT_LIST_DIR}/mq/tls_front.cpp)
target_include_directories(mq_tls_front PUBLIC ${CMAKE_CURRENT_LIST_DIR}/mq)
target_link_libraries(mq_tls_front PUBLIC OpenSSL::SSL Threads::Threads)

add_executable(mq_rabbit_tls_test ${CMAKE_CURRENT_LIST_DIR}/mq/rabbit_tls_test.cpp)
target_compile_definitions(mq_rabbit_tls_test PRIVATE JT808_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
target_link_libraries(mq_rabbit_tls_test
  PRIVATE driver::mq test_support mq_tls_front GTest::gtest_main nlohmann_json::nlohmann_json)
add_test(NAME mq_rabbit_tls_test COMMAND mq_rabbit_tls_test)
set_tests_properties(mq_rabbit_tls_test PROPERTIES TIMEOUT 180)

add_executable(mq_kafka_security_test ${CMAKE_CURRENT_LIST_DIR}/mq/kafka_security_test.cpp)
target_compile_definitions(mq_kafka_security_test PRIVATE JT808_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
target_link_libraries(mq_kafka_security_test
  PRIVATE driver::mq test_support mq_tls_front PkgConfig::MQ_TEST_RDKAFKA GTest::gtest_main nlohmann_json::nlohmann_json)
gtest_discover_tests(mq_kafka_security_test DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 120)

# Retained publishes, QoS per call, the will, re-subscription after a reconnect.
add_executable(mq_mqtt_group_test ${CMAKE_CURRENT_LIST_DIR}/mq/mqtt_group_features_test.cpp)
target_link_libraries(mq_mqtt_group_test PRIVATE driver::mq test_support GTest::gtest_main)
gtest_discover_tests(mq_mqtt_group_test DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 120)

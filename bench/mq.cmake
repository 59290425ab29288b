# Publish throughput and what acknowledged delivery costs, per broker (see the source).
if(TARGET test_support)
  find_package(PahoMqttCpp REQUIRED)
  add_executable(mq_bench ${CMAKE_CURRENT_LIST_DIR}/mq_publish_bench.cpp)
  pkg_check_modules(MQ_BENCH_RDKAFKA REQUIRED IMPORTED_TARGET rdkafka)
  target_link_libraries(mq_bench PRIVATE driver::mq test_support PahoMqttCpp::paho-mqttpp3 PkgConfig::MQ_BENCH_RDKAFKA
                        benchmark::benchmark)
endif()

# The platform side of the runtime: the driver service schema (generated at
# build time), the session client, and the App operations that report to the
# platform. gRPC stays behind driver_runtime: it links the generated code
# privately, so users of the runtime never see gRPC types.
find_package(Protobuf REQUIRED)
find_package(gRPC CONFIG REQUIRED)

if(TARGET gRPC::grpc_cpp_plugin)
  set(JT808_GRPC_CPP_PLUGIN $<TARGET_FILE:gRPC::grpc_cpp_plugin>)
else()
  find_program(JT808_GRPC_CPP_PLUGIN grpc_cpp_plugin REQUIRED)
endif()

set(JT808_PROTO_DIR ${CMAKE_SOURCE_DIR}/proto)
set(JT808_PROTO_OUT ${CMAKE_BINARY_DIR}/proto-gen)
file(MAKE_DIRECTORY ${JT808_PROTO_OUT})

add_custom_command(
  OUTPUT ${JT808_PROTO_OUT}/api.pb.cc ${JT808_PROTO_OUT}/api.pb.h
         ${JT808_PROTO_OUT}/driver.pb.cc ${JT808_PROTO_OUT}/driver.pb.h
         ${JT808_PROTO_OUT}/driver.grpc.pb.cc ${JT808_PROTO_OUT}/driver.grpc.pb.h
  COMMAND protobuf::protoc -I${JT808_PROTO_DIR} --cpp_out=${JT808_PROTO_OUT}
          ${JT808_PROTO_DIR}/api.proto ${JT808_PROTO_DIR}/driver.proto
  COMMAND protobuf::protoc -I${JT808_PROTO_DIR} --grpc_out=${JT808_PROTO_OUT}
          --plugin=protoc-gen-grpc=${JT808_GRPC_CPP_PLUGIN} ${JT808_PROTO_DIR}/driver.proto
  DEPENDS ${JT808_PROTO_DIR}/api.proto ${JT808_PROTO_DIR}/driver.proto
  COMMENT "Generating the driver service code"
  VERBATIM)

add_library(driver_proto STATIC
  ${JT808_PROTO_OUT}/api.pb.cc
  ${JT808_PROTO_OUT}/driver.pb.cc
  ${JT808_PROTO_OUT}/driver.grpc.pb.cc)
target_include_directories(driver_proto SYSTEM PUBLIC ${JT808_PROTO_OUT})
target_link_libraries(driver_proto PUBLIC protobuf::libprotobuf gRPC::grpc++)
# Generated code is not ours to warn about.
target_compile_options(driver_proto PRIVATE -w)

target_sources(driver_runtime PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/src/app_report.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/call_home.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/client.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/client_streams.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/grpc_h2.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/grpc_result.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/instance.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/reporter.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/task_pool.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/tcp_err_suggest.cpp)
# The record update's lean HTTP/2 client (grpc_h2.cpp) frames with nghttp2.
pkg_check_modules(NGHTTP2 REQUIRED IMPORTED_TARGET libnghttp2)
target_link_libraries(driver_runtime PRIVATE driver_proto absl::synchronization PkgConfig::NGHTTP2)

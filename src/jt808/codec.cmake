# Typed fields, frames, the stream splitter and the registration/authentication/response/parameter bodies.
target_sources(driver_jt808 PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/src/field_type.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/reader.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/writer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/bcd.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/gbk.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/diagnostics.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/message.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/frame.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/splitter.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/attachment.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/stream_decoder.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/sub_packages.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/terminal_register.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/terminal_auth.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/common_response.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/terminal_param.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/downlink.cpp
)
target_include_directories(driver_jt808 PRIVATE ${CMAKE_CURRENT_LIST_DIR}/src)
target_link_libraries(driver_jt808 PUBLIC fmt::fmt)

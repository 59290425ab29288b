# Typed fields, frames, the stream splitter and the registration/authentication/response/parameter bodies.
target_sources(driver_jt808 PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/src/field_type.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/reader.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/writer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/bcd.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/gbk.cpp
)
target_include_directories(driver_jt808 PRIVATE ${CMAKE_CURRENT_LIST_DIR}/src)
target_link_libraries(driver_jt808 PUBLIC fmt::fmt)

# Location report body and the active-safety alarm items.
target_sources(driver_jt808 PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/src/location_time.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/active_safety.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/alarm_json.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/location.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/batch_location.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/location_json.cpp
)
target_link_libraries(driver_jt808 PUBLIC fmt::fmt)

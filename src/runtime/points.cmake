# Data points: exact decimals, value conversion, the WritePoint document and its publishing.
find_package(Boost REQUIRED)
target_sources(driver_runtime PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/src/decimal.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/convert.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/point_writer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/app_points.cpp
)
target_link_libraries(driver_runtime PUBLIC Boost::headers)

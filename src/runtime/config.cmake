# Configuration loading, start-up, the application lifecycle and the
# diagnostics endpoint.
find_package(yaml-cpp REQUIRED)
pkg_check_modules(CPP_HTTPLIB REQUIRED IMPORTED_TARGET GLOBAL cpp-httplib)

target_sources(driver_runtime PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/src/app.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/config_format.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/config_loader.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/duration.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/pprof.cpp)
target_link_libraries(driver_runtime PRIVATE yaml-cpp PkgConfig::CPP_HTTPLIB Threads::Threads)

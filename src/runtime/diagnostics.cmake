# The operator's pages of the diagnostics endpoint: metrics and live sessions.
target_sources(driver_runtime PRIVATE ${CMAKE_CURRENT_LIST_DIR}/src/operations.cpp
                                      ${CMAKE_CURRENT_LIST_DIR}/src/readiness.cpp)
target_link_libraries(driver_runtime PUBLIC driver::metrics)

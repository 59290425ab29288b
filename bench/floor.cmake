# jt808-floor: a reply-only server built from the codec, the floor of the load benchmark.
add_executable(jt808-floor ${CMAKE_CURRENT_LIST_DIR}/floor_server.cpp)
target_link_libraries(jt808-floor PRIVATE driver::jt808 fmt::fmt Threads::Threads)

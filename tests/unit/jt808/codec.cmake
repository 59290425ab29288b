# Unit tests of the typed fields, frames, splitter and message bodies.
add_executable(jt808_codec_tests
  ${CMAKE_CURRENT_LIST_DIR}/reader_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/writer_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/frame_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/splitter_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/stream_decoder_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/bodies_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/downlink_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sub_packages_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/gbk_test.cpp
)
target_link_libraries(jt808_codec_tests PRIVATE driver::jt808 GTest::gtest_main)
# The test tables name only the header fields a case sets (designated initialisers).
target_compile_options(jt808_codec_tests PRIVATE -Wno-missing-field-initializers)
gtest_discover_tests(jt808_codec_tests DISCOVERY_TIMEOUT 60)

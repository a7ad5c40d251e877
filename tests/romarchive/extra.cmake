# The off-board archive builder, called in-process by the builder's tests.
target_link_libraries(test_romarchive PRIVATE zelk_romtool)
target_compile_definitions(test_romarchive PRIVATE
  ZELK_DEV_ROM_KEY_PATH="${CMAKE_SOURCE_DIR}/hosted/romtool/dev_rom_key.pem")

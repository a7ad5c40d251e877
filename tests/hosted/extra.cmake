# A stand-in board program that reports what it sees of the sandbox.
add_executable(fake_zelk ${CMAKE_CURRENT_LIST_DIR}/fake/fake_zelk.cpp)
target_link_libraries(fake_zelk PRIVATE zelk_all)
add_dependencies(test_hosted fake_zelk)
target_compile_definitions(test_hosted PRIVATE FAKE_ZELK="$<TARGET_FILE:fake_zelk>")

# The scanning program on the rig's RCX at the mechanics' own pace, with no wire: what it
# reads against the scene at the reading positions, and its time against the mechanics'.
add_executable(bench_program ${CMAKE_CURRENT_LIST_DIR}/bench_program.cpp)
target_link_libraries(bench_program PRIVATE trellum_rig)
target_include_directories(bench_program PRIVATE ${PROJECT_SOURCE_DIR}/tests) # the ramp scene the scan program test reads

# A scan continued after Trellum was killed, at the real wire pace against the simulated rig:
# the time from the restart to the first new level.
add_executable(bench_continue ${CMAKE_CURRENT_LIST_DIR}/bench_continue.cpp)
target_link_libraries(bench_continue PRIVATE trellum_window trellum_rig)
target_include_directories(bench_continue PRIVATE ${PROJECT_SOURCE_DIR}/tests) # the message-box answerer the window tests use

# The scan run at the real wire pace against the simulated rig: event-loop stalls and
# whole-scan time against wire time.
add_executable(bench_scan ${CMAKE_CURRENT_LIST_DIR}/bench_scan.cpp)
target_link_libraries(bench_scan PRIVATE trellum_window trellum_rig)
target_include_directories(bench_scan PRIVATE ${PROJECT_SOURCE_DIR}/tests) # the message-box answerer the window tests use

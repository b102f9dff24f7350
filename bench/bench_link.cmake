# The link at the real wire pace against the simulated rig: polls of variable 5 and an
# upload of 1,000 records, each against the time its bytes need on the wire at 2400 baud.
add_executable(bench_link ${CMAKE_CURRENT_LIST_DIR}/bench_link.cpp)
target_link_libraries(bench_link PRIVATE trellum_link trellum_rig)
target_include_directories(bench_link PRIVATE ${PROJECT_SOURCE_DIR}/tests) # the tuner the link tests use

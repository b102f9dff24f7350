# Downloads at the real wire pace against the simulated rig: a firmware image and the scanning
# program, each against the time its bytes need on the wire, beside nqc's time for the same.
add_executable(bench_download ${CMAKE_CURRENT_LIST_DIR}/bench_download.cpp)
target_link_libraries(bench_download PRIVATE trellum_link trellum_rig)
target_include_directories(bench_download PRIVATE ${PROJECT_SOURCE_DIR}/tests)
target_compile_definitions(bench_download PRIVATE TRELLUM_SOURCE_DIR="${PROJECT_SOURCE_DIR}")

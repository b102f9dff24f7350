add_executable(bench_plot ${CMAKE_CURRENT_LIST_DIR}/bench_plot.cpp)
target_link_libraries(bench_plot PRIVATE trellum_window)

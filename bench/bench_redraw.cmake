add_executable(bench_redraw ${CMAKE_CURRENT_LIST_DIR}/bench_redraw.cpp)
target_link_libraries(bench_redraw PRIVATE trellum_picture trellum_window Qt6::Gui)

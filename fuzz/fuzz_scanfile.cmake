# The scan file reader: never crashes; what it accepts re-formats and re-reads to the same data.
add_executable(fuzz_scanfile ${CMAKE_CURRENT_LIST_DIR}/fuzz_scanfile.cpp)
target_link_libraries(fuzz_scanfile PRIVATE trellum_scanformat)
target_compile_options(fuzz_scanfile PRIVATE -fsanitize=fuzzer,address,undefined)
target_link_options(fuzz_scanfile PRIVATE -fsanitize=fuzzer,address,undefined)
# The reader itself must carry coverage and the sanitizers, not just the harness.
target_compile_options(trellum_scanformat PRIVATE -fsanitize=fuzzer-no-link,address,undefined)

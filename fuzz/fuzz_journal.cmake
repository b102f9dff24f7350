# The scan journal reader: never crashes; keeps exactly the whole, checked records of a
# journal, of either version, however it is cut or damaged, and the run's facts they tell.
add_executable(fuzz_journal ${CMAKE_CURRENT_LIST_DIR}/fuzz_journal.cpp)
target_link_libraries(fuzz_journal PRIVATE trellum_scanformat)
target_compile_options(fuzz_journal PRIVATE -fsanitize=fuzzer,address,undefined)
target_link_options(fuzz_journal PRIVATE -fsanitize=fuzzer,address,undefined)

# The firmware and program file readers: never crash, never read outside the file, and what
# they accept holds together (firmware inside its memory, chunks that fit the file).
add_executable(fuzz_download_files ${CMAKE_CURRENT_LIST_DIR}/fuzz_download_files.cpp)
target_link_libraries(fuzz_download_files PRIVATE trellum_rcx)
target_compile_options(fuzz_download_files PRIVATE -fsanitize=fuzzer,address,undefined)
target_link_options(fuzz_download_files PRIVATE -fsanitize=fuzzer,address,undefined)

# The reply finder: never crashes, never reads outside the stream, and whatever it returns
# checks: re-framing the body gives back exactly the bytes it was found in.
add_executable(fuzz_reply ${CMAKE_CURRENT_LIST_DIR}/fuzz_reply.cpp)
target_link_libraries(fuzz_reply PRIVATE trellum_rcx)
target_compile_options(fuzz_reply PRIVATE -fsanitize=fuzzer,address,undefined)
target_link_options(fuzz_reply PRIVATE -fsanitize=fuzzer,address,undefined)
# The codec itself must carry coverage and the sanitizers, not just the harness.
target_compile_options(trellum_rcx PRIVATE -fsanitize=fuzzer-no-link,address,undefined)

# Mail shield: a generated main log vs `grep -c ' <= '`, and the recipient-spray cost.
add_executable(bench_mailshield ${CMAKE_CURRENT_LIST_DIR}/mailshield_bench.cpp)
target_link_libraries(bench_mailshield PRIVATE ravlin_mailshield ravlin_settings)

# The bounded tree walk on a 20,000-level chain and a comb, against a recursive walk that keeps a
# directory open per level; optionally on the backdoor bench's tree (--data).
add_executable(walk_bench ${CMAKE_CURRENT_LIST_DIR}/walk_bench.cpp)
target_link_libraries(walk_bench PRIVATE ravlin_base ravlin_settings)

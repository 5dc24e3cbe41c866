# Web-root scan against reading the same files; InspectContent throughput. The tree of real PHP
# applications is fetched (apt-get download) and unpacked into bench/data/ on the first run.
add_executable(backdoor_bench backdoor_bench.cpp)
target_link_libraries(backdoor_bench PRIVATE ravlin_backdoor PkgConfig::RE2 ravlin_settings)
target_compile_definitions(backdoor_bench PRIVATE
  RAVLIN_BENCH_DATA="${PROJECT_SOURCE_DIR}/bench/data")

# Rule evaluation over a web-shell collection and a stock-application tree (scripts/rule-eval).
add_executable(rule_eval rule_eval.cpp)
target_link_libraries(rule_eval PRIVATE ravlin_signatures PkgConfig::RE2 ravlin_settings)

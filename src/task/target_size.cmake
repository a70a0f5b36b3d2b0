# The target-size search (placeholder until the search lands).
add_library(task_target_size STATIC task/target_size.cc)
target_link_libraries(task_target_size PUBLIC base)

# Sources free of Python, shared by the module and the native unit tests.
set(RINGSPOT_CORE_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/../src/image/borrow_map.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../src/search/search.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../src/search/disk_score.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../src/search/bright_count.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../src/search/parallel_search.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../src/runtime/failure.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../src/runtime/worker_pool.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../src/runtime/cpu_count.cpp
)

# SQLite from Debian's libsqlite3-dev. The static archive is preferred: every
# hook call is a fresh process, and a shared library costs start-up time.
find_path(SQLITE3_INCLUDE_DIR sqlite3.h REQUIRED)
if(VELL_STATIC)
  find_library(SQLITE3_LIBRARY NAMES libsqlite3.a sqlite3 REQUIRED)
else()
  find_library(SQLITE3_LIBRARY NAMES sqlite3 REQUIRED)
endif()
add_library(vell_sqlite INTERFACE)
target_include_directories(vell_sqlite INTERFACE ${SQLITE3_INCLUDE_DIR})
target_link_libraries(vell_sqlite INTERFACE ${SQLITE3_LIBRARY} ${CMAKE_DL_LIBS} m Threads::Threads)

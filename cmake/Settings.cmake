# Warnings and sanitizers for our own code only; linked as an INTERFACE
# target so that system headers and third-party code keep their own flags.
add_library(vell_settings INTERFACE)
# Designated initializers with defaulted members are the idiom for option
# structs; the missing-initializer warning would reject exactly that.
target_compile_options(vell_settings INTERFACE -Wall -Wextra -Wno-missing-field-initializers)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  # GCC 12 reports -Wrestrict inside libstdc++'s string concatenation at -O3
  # when nothing overlaps (GCC bug 105329); a Release build would stop on it.
  target_compile_options(vell_settings INTERFACE -Wno-restrict)
endif()

# Warnings stop the build in a checkout and in CI, where they are ours to
# mend; a user's or packager's build from a source tarball must not fail
# because a newer compiler warns about something new. (A worktree's .git is a
# file, so existence is what counts.)
if(EXISTS "${CMAKE_SOURCE_DIR}/.git" OR DEFINED ENV{CI})
  set(VELL_WERROR_DEFAULT ON)
else()
  set(VELL_WERROR_DEFAULT OFF)
endif()
option(VELL_WERROR "Treat warnings in our own code as errors" ${VELL_WERROR_DEFAULT})
if(VELL_WERROR)
  target_compile_options(vell_settings INTERFACE -Werror)
endif()

if(VELL_SANITIZE)
  target_compile_options(vell_settings INTERFACE
    -fsanitize=address,undefined -fno-sanitize-recover=undefined
    -fno-omit-frame-pointer)
  target_link_options(vell_settings INTERFACE -fsanitize=address,undefined)
endif()

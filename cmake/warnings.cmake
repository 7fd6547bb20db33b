# The warnings of every build, the fuzz targets' included: all of -Wall and
# -Wextra, none of them switched off. With WEMVA_WERROR (CI's builds) any
# warning or note of the compiler, its driver or the linker fails the build,
# so a warned object or program is never left behind for a later build to
# pass over. Included after the find_package calls: their checks compile
# without these options.
add_compile_options(-Wall -Wextra)
# g++ for 64-bit ARM notes where passing a type (std::pair of std::complex)
# differs from what GCC 10.0 did in C++17; every object here comes from one
# compiler, so nothing mixes with such code.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64)$")
  add_compile_options(-Wno-psabi)
endif()
option(WEMVA_WERROR "Fail on any warning or note of the compiler, its driver or the linker" OFF)
if(WEMVA_WERROR)
  add_compile_options(-Werror)
  # -Werror at the link too: the driver's own warnings there.
  add_link_options(-Werror LINKER:--fatal-warnings)
  # -Werror leaves notes (and clang's "#pragma message") alone: every
  # compile and link goes through a wrapper that fails on them.
  set_property(GLOBAL PROPERTY RULE_LAUNCH_COMPILE "\"${CMAKE_CURRENT_LIST_DIR}/fail-on-note.sh\"")
  set_property(GLOBAL PROPERTY RULE_LAUNCH_LINK "\"${CMAKE_CURRENT_LIST_DIR}/fail-on-note.sh\"")
endif()

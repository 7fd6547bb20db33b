# The warnings of every build, the fuzz targets' included: all of -Wall and
# -Wextra, none of them switched off. With WEMVA_WERROR (CI's builds) any
# warning of the compiler, its driver or the linker fails the build, so a
# warned object or program is never left behind for a later build to pass
# over. Included after the find_package calls: their checks compile without
# these options.
add_compile_options(-Wall -Wextra)
option(WEMVA_WERROR "Fail on any warning of the compiler, its driver or the linker" OFF)
if(WEMVA_WERROR)
  add_compile_options(-Werror)
  # -Werror at the link too: the driver's own warnings there.
  add_link_options(-Werror LINKER:--fatal-warnings)
endif()

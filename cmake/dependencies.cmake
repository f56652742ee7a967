# The libraries the program links, as targets dep::<name>.
#
# Start-up time is mostly the dynamic loader mapping and relocating shared
# libraries, so every library with a static archive is linked from it
# (PELKARIS_STATIC_DEPS, on by default). OpenSSL and libzip are loaded on
# first use instead (platform/shared_library.h): most commands never make an
# https request or open an office document, so only their headers are
# needed here.

option(PELKARIS_STATIC_DEPS "Link the libraries that have static archives from them" ON)

# Libraries of the C runtime stay shared whatever the option says.
set(PELKARIS_RUNTIME_LIBS m pthread dl rt c)

# pelkaris_dependency(<name> <pkg-config module>)
function(pelkaris_dependency name module)
  pkg_check_modules(PD_${name} REQUIRED ${module})
  add_library(dep::${name} INTERFACE IMPORTED GLOBAL)
  target_include_directories(dep::${name} INTERFACE ${PD_${name}_INCLUDE_DIRS})
  target_compile_options(dep::${name} INTERFACE ${PD_${name}_CFLAGS_OTHER})
  if(NOT PELKARIS_STATIC_DEPS)
    target_link_directories(dep::${name} INTERFACE ${PD_${name}_LIBRARY_DIRS})
    target_link_libraries(dep::${name} INTERFACE ${PD_${name}_LIBRARIES})
    return()
  endif()
  set(archives)
  foreach(lib IN LISTS PD_${name}_STATIC_LIBRARIES)
    if(lib IN_LIST PELKARIS_RUNTIME_LIBS)
      list(APPEND archives ${lib})
      continue()
    endif()
    find_library(PELKARIS_ARCHIVE_${lib} NAMES lib${lib}.a HINTS ${PD_${name}_STATIC_LIBRARY_DIRS})
    if(NOT PELKARIS_ARCHIVE_${lib})
      message(FATAL_ERROR "${module}: no static archive lib${lib}.a (configure with -DPELKARIS_STATIC_DEPS=OFF to link shared)")
    endif()
    list(APPEND archives ${PELKARIS_ARCHIVE_${lib}})
  endforeach()
  # Archives of one package may refer to each other in any order.
  list(JOIN archives "," joined)
  target_link_libraries(dep::${name} INTERFACE "$<LINK_GROUP:RESCAN,${joined}>")
endfunction()

pelkaris_dependency(re2 re2)
pelkaris_dependency(utf8proc libutf8proc)
pelkaris_dependency(yamlcpp yaml-cpp)
pelkaris_dependency(cmark libcmark-gfm)
pelkaris_dependency(highlight source-highlight)
pelkaris_dependency(png libpng)
pelkaris_dependency(jpeg libjpeg)
pelkaris_dependency(zlib zlib)

# fmt has no archive; its header-only mode compiles it into the program.
pkg_check_modules(PD_fmt REQUIRED fmt)
add_library(dep::fmt INTERFACE IMPORTED GLOBAL)
target_include_directories(dep::fmt INTERFACE ${PD_fmt_INCLUDE_DIRS})
if(PELKARIS_STATIC_DEPS)
  target_compile_definitions(dep::fmt INTERFACE FMT_HEADER_ONLY)
else()
  target_link_libraries(dep::fmt INTERFACE ${PD_fmt_LIBRARIES})
endif()

# Loaded on first use: headers only.
pkg_check_modules(PD_zip REQUIRED libzip)
add_library(dep::zip_headers INTERFACE IMPORTED GLOBAL)
target_include_directories(dep::zip_headers INTERFACE ${PD_zip_INCLUDE_DIRS})
pkg_check_modules(PD_openssl REQUIRED openssl)
add_library(dep::openssl_headers INTERFACE IMPORTED GLOBAL)
target_include_directories(dep::openssl_headers INTERFACE ${PD_openssl_INCLUDE_DIRS})
# Tests that build office documents link the shared library themselves.
add_library(dep::zip INTERFACE IMPORTED GLOBAL)
target_link_libraries(dep::zip INTERFACE ${PD_zip_LIBRARIES})

# The C++ runtime itself is the largest shared library left; without the
# sanitizers (whose runtimes expect the shared one) it is linked in too.
if(PELKARIS_STATIC_DEPS AND NOT PELKARIS_SANITIZE)
  add_link_options(-static-libstdc++ -static-libgcc)
endif()
add_link_options(-Wl,--as-needed -Wl,-z,pack-relative-relocs)

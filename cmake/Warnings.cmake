add_library(tolvi_warnings INTERFACE)
target_compile_options(tolvi_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wsign-conversion
  -Wnon-virtual-dtor -Wold-style-cast -Wcast-align -Wnull-dereference)
if(TOLVI_WERROR)
  target_compile_options(tolvi_warnings INTERFACE -Werror)
endif()

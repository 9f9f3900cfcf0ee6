# Libraries that ship inside the binary are linked statically.
find_package(Threads REQUIRED)
find_path(NLOHMANN_JSON_INCLUDE nlohmann/json.hpp REQUIRED)
find_path(MINIZIP_INCLUDE minizip/unzip.h REQUIRED)
find_path(UTF8PROC_INCLUDE utf8proc.h REQUIRED)
find_library(MINIZIP_STATIC libminizip.a REQUIRED)
find_library(UTF8PROC_STATIC libutf8proc.a REQUIRED)
find_library(ZLIB_STATIC libz.a REQUIRED)

add_library(tolvi_deps INTERFACE)
target_include_directories(tolvi_deps SYSTEM INTERFACE
  ${NLOHMANN_JSON_INCLUDE} ${MINIZIP_INCLUDE} ${UTF8PROC_INCLUDE})
target_compile_definitions(tolvi_deps INTERFACE UTF8PROC_STATIC)
target_link_libraries(tolvi_deps INTERFACE ${MINIZIP_STATIC} ${UTF8PROC_STATIC} ${ZLIB_STATIC})

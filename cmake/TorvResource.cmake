# The resources an image carries: each one an ELF note "Torv" of type 2, whose descriptor is
# the resource's type, its id, its size and its bytes, in a loaded segment of the image.
# FindResourceW finds it there.
#
# torv_image_bitmap(<target> ID <n> FILE <bmp>): a bitmap resource (RT_BITMAP) of a .bmp
# file, kept as Windows keeps one: the file without its 14-byte file header.
function(torv_image_bitmap target)
  cmake_parse_arguments(ARG "" "ID;FILE" "" ${ARGN})
  file(READ ${ARG_FILE} hex OFFSET 14 HEX)
  string(LENGTH "${hex}" digits)
  math(EXPR TORV_RESOURCE_SIZE "${digits} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," TORV_RESOURCE_BYTES "${hex}")
  set(TORV_RESOURCE_TYPE 2)
  set(TORV_RESOURCE_ID ${ARG_ID})
  set(source ${CMAKE_CURRENT_BINARY_DIR}/${target}_bitmap${ARG_ID}.c)
  configure_file(${CMAKE_SOURCE_DIR}/cmake/imageresource.c.in ${source} @ONLY)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${ARG_FILE})
  target_sources(${target} PRIVATE ${source})
endfunction()

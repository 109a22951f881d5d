# Compiling a front-end distribution directory into the program (Brotli-compressed, sorted table).
#
#   quorva_embed_assets(<library> DIR <directory> FUNCTION <qualified function name> [WITHOUT_SOURCE_MAPS])
#
# makes the static library <library>, which defines `const quorva::shell::assets::AssetTable& <function>()`.
# WITHOUT_SOURCE_MAPS leaves the directory's *.map files out of the table.
# The directory is globbed with CONFIGURE_DEPENDS, so a rebuilt distribution (new hashed file names)
# reconfigures and regenerates the table.

if(NOT TARGET quorva_embed_assets_tool)
  add_executable(quorva_embed_assets_tool ${CMAKE_CURRENT_LIST_DIR}/embed_assets/embed_assets.cpp)
  target_link_libraries(quorva_embed_assets_tool PRIVATE PkgConfig::BROTLI OpenSSL::Crypto)
endif()

function(quorva_embed_assets library)
  cmake_parse_arguments(ARG "WITHOUT_SOURCE_MAPS" "DIR;FUNCTION" "" ${ARGN})
  set(options "")
  if(ARG_WITHOUT_SOURCE_MAPS)
    set(options "--without-source-maps")
  endif()
  file(GLOB_RECURSE files CONFIGURE_DEPENDS "${ARG_DIR}/*")
  set(out "${CMAKE_CURRENT_BINARY_DIR}/${library}.cpp")
  add_custom_command(OUTPUT "${out}"
    COMMAND quorva_embed_assets_tool "${ARG_DIR}" "${out}" "${ARG_FUNCTION}" ${options}
    DEPENDS quorva_embed_assets_tool ${files}
    COMMENT "Embedding the assets of ${ARG_DIR}"
    VERBATIM)
  add_library(${library} STATIC "${out}")
  target_link_libraries(${library} PUBLIC quorva_core)
endfunction()

# Compiles a .gresource.xml into C source so that data files travel inside the executable.
find_program(GLIB_COMPILE_RESOURCES glib-compile-resources REQUIRED)

function(brumelo_add_gresource target xml)
  get_filename_component(xml_abs "${xml}" ABSOLUTE)
  get_filename_component(src_dir "${xml_abs}" DIRECTORY)
  set(out "${CMAKE_CURRENT_BINARY_DIR}/${target}.c")
  execute_process(
    COMMAND ${GLIB_COMPILE_RESOURCES} --sourcedir=${src_dir} --generate-dependencies ${xml_abs}
    OUTPUT_VARIABLE deps OUTPUT_STRIP_TRAILING_WHITESPACE)
  string(REPLACE "\n" ";" deps "${deps}")
  add_custom_command(
    OUTPUT "${out}"
    COMMAND ${GLIB_COMPILE_RESOURCES} --sourcedir=${src_dir} --generate-source
            --target=${out} ${xml_abs}
    DEPENDS ${xml_abs} ${deps}
    COMMENT "Embedding resources of ${xml}")
  add_library(${target} OBJECT "${out}")
  set_source_files_properties("${out}" PROPERTIES COMPILE_OPTIONS "-w")
  target_link_libraries(${target} PRIVATE PkgConfig::GTK)
endfunction()

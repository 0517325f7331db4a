# The window's two faces, Source Sans 3 Regular and Semibold, come from the
# npm package source-sans at configure time and are embedded into
# tavo_assets; its licence (SIL Open Font License) is shipped beside the
# binary. Fetched once per build folder: files already there and intact are
# never fetched again.
set(TAVO_FONT_PACKAGE source-sans@3.52.0)
set(TAVO_FONT_DIR ${CMAKE_CURRENT_BINARY_DIR}/fonts)
# What the package holds, checked byte for byte.
set(TAVO_FONT_FILES TTF/SourceSans3-Regular.ttf TTF/SourceSans3-Semibold.ttf LICENSE.md)
set(TAVO_FONT_SIZES 431196 425904 4486)
set(TAVO_FONT_SHA256
  4644c81b86ec9caaa76b634889968ed3c4f4f52f054855933acc7c2b21e53b0f
  a3f4f8dcf343a8f24dc61951de93f3ba1558b15cd250ba24af8a40e957081b7d
  56af9b9c6715597e458284a474dc118a50a4150e9d547c70f7b4a33c3e6a9328)

# Sets `out` to TRUE when every font file is in `dir` with its size and
# digest, else to what is wrong.
function(tavo_check_fonts dir out)
  foreach(file size sha IN ZIP_LISTS TAVO_FONT_FILES TAVO_FONT_SIZES TAVO_FONT_SHA256)
    if(NOT EXISTS ${dir}/${file})
      set(${out} "${file} is missing" PARENT_SCOPE)
      return()
    endif()
    file(SIZE ${dir}/${file} actual_size)
    file(SHA256 ${dir}/${file} actual_sha)
    if(NOT actual_size EQUAL size OR NOT actual_sha STREQUAL sha)
      set(${out} "${file} is ${actual_size} bytes with SHA-256 ${actual_sha}, not ${size} bytes with ${sha}"
          PARENT_SCOPE)
      return()
    endif()
  endforeach()
  set(${out} TRUE PARENT_SCOPE)
endfunction()

tavo_check_fonts(${TAVO_FONT_DIR} fonts_ok)
if(NOT fonts_ok STREQUAL TRUE)
  find_program(TAVO_NPM npm)
  if(NOT TAVO_NPM)
    message(FATAL_ERROR "The window's fonts come from npm (${TAVO_FONT_PACKAGE}), and npm is not "
                        "installed: run scripts/install-deps.sh, or install Node.js with npm.")
  endif()
  message(STATUS "Fetching the fonts: npm pack ${TAVO_FONT_PACKAGE}")
  set(download ${CMAKE_CURRENT_BINARY_DIR}/fonts-download)
  file(REMOVE_RECURSE ${download} ${TAVO_FONT_DIR})
  file(MAKE_DIRECTORY ${download})
  execute_process(
    COMMAND ${TAVO_NPM} pack ${TAVO_FONT_PACKAGE} --silent
    WORKING_DIRECTORY ${download}
    RESULT_VARIABLE npm_status
    OUTPUT_VARIABLE tarball
    ERROR_VARIABLE npm_error
    OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT npm_status EQUAL 0 OR NOT EXISTS ${download}/${tarball})
    message(FATAL_ERROR "npm pack ${TAVO_FONT_PACKAGE} failed (is the npm registry reachable?): "
                        "${npm_status}\n${npm_error}")
  endif()
  set(patterns)
  foreach(file IN LISTS TAVO_FONT_FILES)
    list(APPEND patterns package/${file})
  endforeach()
  file(ARCHIVE_EXTRACT INPUT ${download}/${tarball} DESTINATION ${download} PATTERNS ${patterns})
  tavo_check_fonts(${download}/package fetched_ok)
  if(NOT fetched_ok STREQUAL TRUE)
    message(FATAL_ERROR "npm pack ${TAVO_FONT_PACKAGE} gave other fonts than expected: ${fetched_ok}")
  endif()
  file(RENAME ${download}/package ${TAVO_FONT_DIR})
  file(REMOVE_RECURSE ${download})
endif()

set(TAVO_FONT_REGULAR ${TAVO_FONT_DIR}/TTF/SourceSans3-Regular.ttf)
set(TAVO_FONT_SEMIBOLD ${TAVO_FONT_DIR}/TTF/SourceSans3-Semibold.ttf)
set(TAVO_FONT_LICENSE ${TAVO_FONT_DIR}/LICENSE.md)
# The bytes go in with the assembler's .incbin: no generated source to
# compile, and the object is rebuilt when a font file changes.
set(fonts_embedded ${CMAKE_CURRENT_BINARY_DIR}/fonts_data.cpp)
configure_file(${CMAKE_CURRENT_LIST_DIR}/fonts_data.cpp.in ${fonts_embedded} @ONLY)
set_source_files_properties(${fonts_embedded} PROPERTIES
  OBJECT_DEPENDS "${TAVO_FONT_REGULAR};${TAVO_FONT_SEMIBOLD}")

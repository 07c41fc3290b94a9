# Packs the pages under web/, the page's service profile (`/profile.js`, generated from
# KAVO_SERVICE_PROFILE) and the scripts and font installed from npm (node_modules/, from
# the committed package-lock.json through `npm ci`) into a generated C++ table with one brotli
# stream per file. The table is rebuilt whenever a file is added, removed or changed.

pkg_check_modules(BROTLIENC REQUIRED IMPORTED_TARGET libbrotlienc)
pkg_check_modules(BROTLIDEC REQUIRED IMPORTED_TARGET libbrotlidec)

# The font style-sheet rewrite is its own library so the unit tests can reach it.
add_library(kavo_embed_font_css STATIC ${PROJECT_SOURCE_DIR}/tools/embed_assets/font_css.cpp)
target_include_directories(kavo_embed_font_css PUBLIC ${PROJECT_SOURCE_DIR}/tools)
add_executable(kavo-embed-assets ${PROJECT_SOURCE_DIR}/tools/embed_assets/embed_assets.cpp)
target_link_libraries(kavo-embed-assets PRIVATE kavo_embed_font_css PkgConfig::BROTLIENC
                      Threads::Threads)
# A build tool, not part of what ships: kept out of bin/.
set_target_properties(kavo-embed-assets PROPERTIES
  RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/build-tools)

# Table key -> file below node_modules/. The page loads these from its own origin, so the window
# works offline and runs no code fetched at run time.
set(KAVO_VENDORED_FILES
  "/vendor/gsap.min.js=gsap/dist/gsap.min.js"
  "/vendor/anime.min.js=animejs/lib/anime.min.js"
  "/vendor/swiper-bundle.min.js=swiper/swiper-bundle.min.js"
  "/vendor/swiper-bundle.min.css=swiper/swiper-bundle.min.css"
  "/vendor/particles.js=particles.js/particles.js"
  # The font's licence (OFL-1.1) travels with the font.
  "/vendor/inter/LICENSE=@fontsource/inter/LICENSE"
)
foreach(subset latin latin-ext cyrillic)
  foreach(weight 400 500 600 700)
    set(name "inter-${subset}-${weight}-normal.woff2")
    list(APPEND KAVO_VENDORED_FILES "/vendor/inter/files/${name}=@fontsource/inter/files/${name}")
  endforeach()
endforeach()
# One style sheet for all weights; the embedder keeps only the faces whose woff2 is embedded.
set(KAVO_FONT_CSS_KEY "/vendor/inter/inter.css")
set(KAVO_FONT_CSS_SOURCES
  @fontsource/inter/400.css @fontsource/inter/500.css
  @fontsource/inter/600.css @fontsource/inter/700.css)

# kavo_embed_assets(<output .cpp>): the custom command that writes the table.
function(kavo_embed_assets out_cpp)
  set(web_dir "${PROJECT_SOURCE_DIR}/web")
  set(modules "${PROJECT_SOURCE_DIR}/node_modules")
  set(list_file "${CMAKE_CURRENT_BINARY_DIR}/embedded_assets.list")

  # Hidden files (editor and VCS leftovers) are not pages.
  file(GLOB_RECURSE web_files CONFIGURE_DEPENDS LIST_DIRECTORIES false
       RELATIVE "${web_dir}" "${web_dir}/*")
  list(FILTER web_files EXCLUDE REGEX "(^|/)\\.")
  list(SORT web_files)

  set(lines "")
  set(sources "")
  foreach(rel IN LISTS web_files)
    string(APPEND lines "file\t/${rel}\t${web_dir}/${rel}\n")
    list(APPEND sources "${web_dir}/${rel}")
  endforeach()
  string(APPEND lines "file\t/profile.js\t${KAVO_WEB_PROFILE_JS}\n")
  list(APPEND sources "${KAVO_WEB_PROFILE_JS}")

  set(missing "")
  set(vendored "")
  foreach(pair IN LISTS KAVO_VENDORED_FILES)
    string(FIND "${pair}" "=" split)
    string(SUBSTRING "${pair}" 0 ${split} key)
    math(EXPR from "${split} + 1")
    string(SUBSTRING "${pair}" ${from} -1 rel)
    string(APPEND lines "file\t${key}\t${modules}/${rel}\n")
    list(APPEND vendored "${modules}/${rel}")
  endforeach()
  set(css_line "font-css\t${KAVO_FONT_CSS_KEY}")
  foreach(rel IN LISTS KAVO_FONT_CSS_SOURCES)
    string(APPEND css_line "\t${modules}/${rel}")
    list(APPEND vendored "${modules}/${rel}")
  endforeach()
  string(APPEND lines "${css_line}\n")

  # The glob makes the build notice `npm ci` (or a removed node_modules) and configure again.
  file(GLOB present CONFIGURE_DEPENDS ${vendored})
  foreach(path IN LISTS vendored)
    if(NOT path IN_LIST present)
      list(APPEND missing "${path}")
    endif()
  endforeach()

  # Written through configure_file so an unchanged list keeps its time stamp.
  file(WRITE "${list_file}.new" "${lines}")
  configure_file("${list_file}.new" "${list_file}" COPYONLY)

  if(missing)
    list(GET missing 0 first)
    set(text "The npm packages the pages embed are not installed (${first} is missing): run npm ci in ${PROJECT_SOURCE_DIR}")
    message(WARNING "${text}")
    # Only the targets that need the table fail, with the same clear text.
    add_custom_command(OUTPUT "${out_cpp}"
      COMMAND ${CMAKE_COMMAND} -E echo "${text}"
      COMMAND ${CMAKE_COMMAND} -E false
      VERBATIM)
    return()
  endif()

  add_custom_command(OUTPUT "${out_cpp}"
    COMMAND kavo-embed-assets "${list_file}" "${out_cpp}"
    DEPENDS kavo-embed-assets "${list_file}" ${sources} ${vendored}
    COMMENT "Packing the pages and the vendored scripts and font (brotli)"
    VERBATIM)
endfunction()

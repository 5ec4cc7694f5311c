# The page's build step (tools/build-page.sh), for the executable's page and
# for the pages of the test and bench builds.
option(CORLUMO_PLACEHOLDER_PAGE "Embed the placeholder page instead of building ui/" OFF)
get_filename_component(CORLUMO_PAGE_SOURCE_DIR "${CMAKE_CURRENT_LIST_DIR}/.." ABSOLUTE)

# Builds ui/ into DIST with the variables of ENV (NAME=VALUE, the page's
# settings) set; sets out_var to the stamp file that the build touches.
function(corlumo_build_page out_var)
  cmake_parse_arguments(P "" "DIST;COMMENT" "ENV" ${ARGN})
  set(root ${CORLUMO_PAGE_SOURCE_DIR})
  file(GLOB_RECURSE inputs CONFIGURE_DEPENDS
    ${root}/ui/src/*
    ${root}/ui/public/*
    ${root}/ui/locales/*
    ${root}/products/cl-vsq/*)
  file(GLOB config CONFIGURE_DEPENDS
    ${root}/ui/index.html
    ${root}/ui/package.json
    ${root}/ui/package-lock.json
    ${root}/ui/*.config.*
    ${root}/ui/tsconfig*.json)
  if(CORLUMO_PLACEHOLDER_PAGE)
    set(placeholder CORLUMO_PLACEHOLDER_PAGE=1)
  else()
    set(placeholder CORLUMO_PLACEHOLDER_PAGE=0)
  endif()
  set(stamp ${P_DIST}.stamp)
  add_custom_command(
    OUTPUT ${stamp}
    COMMAND ${CMAKE_COMMAND} -E env ${placeholder} ${P_ENV}
      bash ${root}/tools/build-page.sh ${root}/ui ${P_DIST}
      ${root}/tools/placeholder-page ${stamp}
    DEPENDS ${inputs} ${config}
      ${root}/tools/build-page.sh ${root}/tools/placeholder-page/index.html
    COMMENT "${P_COMMENT}"
    USES_TERMINAL)
  set(${out_var} ${stamp} PARENT_SCOPE)
endfunction()

# The page's build step (tools/build-page.sh), for the executable's page and
# for the pages of the test and bench builds.
option(CORLUMO_PLACEHOLDER_PAGE "Embed the placeholder page instead of building ui/" OFF)

# Builds ui/ into DIST with the variables of ENV (NAME=VALUE, the page's
# settings) set; sets out_var to the stamp file that the build touches.
# Vite takes the settings from the environment of the build (ENV, and the
# VITE_CORLUMO_* variables that the build is started with) and from ui/.env*:
# at each build a small step records them in DIST.settings, rewriting it only
# when a value changed, and the page's build depends on that file.
function(corlumo_build_page out_var)
  cmake_parse_arguments(P "" "DIST;COMMENT" "ENV" ${ARGN})
  get_filename_component(root "${CMAKE_CURRENT_FUNCTION_LIST_DIR}/.." ABSOLUTE)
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
    ${root}/ui/tsconfig*.json
    ${root}/ui/.env*)
  if(CORLUMO_PLACEHOLDER_PAGE)
    set(placeholder CORLUMO_PLACEHOLDER_PAGE=1)
  else()
    set(placeholder CORLUMO_PLACEHOLDER_PAGE=0)
  endif()
  set(settings ${P_DIST}.settings)
  file(RELATIVE_PATH settings_target ${CMAKE_BINARY_DIR} ${P_DIST})
  string(MAKE_C_IDENTIFIER "page_settings_${settings_target}" settings_target)
  add_custom_target(${settings_target}
    COMMAND ${CMAKE_COMMAND} -E env ${P_ENV} bash ${root}/tools/page-settings.sh ${settings}
    BYPRODUCTS ${settings}
    COMMENT "Checking the page's settings")
  set(stamp ${P_DIST}.stamp)
  add_custom_command(
    OUTPUT ${stamp}
    COMMAND ${CMAKE_COMMAND} -E env ${placeholder} ${P_ENV}
      bash ${root}/tools/build-page.sh ${root}/ui ${P_DIST}
      ${root}/tools/placeholder-page ${stamp}
    DEPENDS ${inputs} ${config} ${settings} ${settings_target}
      ${root}/tools/build-page.sh ${root}/tools/placeholder-page/index.html
    COMMENT "${P_COMMENT}"
    USES_TERMINAL)
  set(${out_var} ${stamp} PARENT_SCOPE)
endfunction()

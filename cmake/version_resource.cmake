# Version resources of the project's binaries.
#
# kvn_version_resource(<target> [PRODUCT_ID <text>] [MODULE_ID <text>] [DESCRIPTION <text>])
#   Gives an executable or shared library a version resource: a PE-form image
#   (VS_VERSIONINFO with the fixed file information, the string table "040904b0"
#   with CompanyName, FileDescription, FileVersion, ProductName, ProductVersion,
#   ProductId and ModuleId, and VarFileInfo\Translation) carried in the allocated
#   ELF note section .note.kvn.rsrc, so that it is mapped with the object
#   (kvn::platform::module_resource_image) and found in the file
#   (GetFileVersionInfoW). PRODUCT_ID and MODULE_ID default to the product's
#   version description (cmake/product_version.cmake); an empty MODULE_ID leaves
#   ModuleId out; DESCRIPTION (FileDescription) defaults to the target's name.
#   The image is made at build time by kvn_version_resource_generator
#   (tools/version_resource); its path is the target's property
#   KVN_VERSION_RESOURCE_IMAGE.

include(${CMAKE_CURRENT_LIST_DIR}/product_version.cmake)
set(KVN_PRODUCT_VERSION_FILE ${CMAKE_CURRENT_LIST_DIR}/product_version.cmake)

function(kvn_version_resource target)
  cmake_parse_arguments(ARG "" "PRODUCT_ID;MODULE_ID;DESCRIPTION" "" ${ARGN})
  if(ARG_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "kvn_version_resource(${target}): unknown arguments ${ARG_UNPARSED_ARGUMENTS}")
  endif()
  set(product_id ${KVN_PRODUCT_ID})
  if(DEFINED ARG_PRODUCT_ID)
    set(product_id ${ARG_PRODUCT_ID})
  endif()
  set(module_id ${KVN_MODULE_ID})
  if(DEFINED ARG_MODULE_ID OR "MODULE_ID" IN_LIST ARG_KEYWORDS_MISSING_VALUES)
    set(module_id "${ARG_MODULE_ID}")
  endif()
  set(description ${target})
  if(DEFINED ARG_DESCRIPTION)
    set(description ${ARG_DESCRIPTION})
  endif()

  get_target_property(type ${target} TYPE)
  if(type STREQUAL "EXECUTABLE")
    set(kind app)
  elseif(type STREQUAL "SHARED_LIBRARY" OR type STREQUAL "MODULE_LIBRARY")
    set(kind dll)
  else()
    message(FATAL_ERROR "kvn_version_resource(${target}): not an executable or shared library")
  endif()

  set(strings
    --string "CompanyName=${KVN_COMPANY_NAME}"
    --string "FileDescription=${description}"
    --string "FileVersion=${KVN_FILE_VERSION}"
    --string "ProductName=${KVN_PRODUCT_NAME}"
    --string "ProductVersion=${KVN_PRODUCT_VERSION}"
    --string "ProductId=${product_id}")
  if(NOT module_id STREQUAL "")
    list(APPEND strings --string "ModuleId=${module_id}")
  endif()

  set(dir ${CMAKE_CURRENT_BINARY_DIR}/version_resource)
  set(source ${dir}/${target}_version_resource.cpp)
  set(image ${dir}/${target}_version_resource.bin)
  add_custom_command(
    OUTPUT ${source} ${image}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${dir}
    COMMAND kvn_version_resource_generator --source ${source} --image ${image} --type ${kind}
      --file-version ${KVN_FILE_VERSION} --product-version ${KVN_PRODUCT_VERSION} ${strings}
    DEPENDS kvn_version_resource_generator ${KVN_PRODUCT_VERSION_FILE}
    COMMENT "Generating the version resource of ${target}"
    VERBATIM)
  target_sources(${target} PRIVATE ${source})
  set_property(TARGET ${target} PROPERTY KVN_VERSION_RESOURCE_IMAGE ${image})
endfunction()

# How the two bundles become something macOS launches: the provisioning profiles that grant
# their restricted entitlements (content filter, system-extension install, application group),
# embedded as Contents/embedded.provisionprofile; the build number in CFBundleVersion, by which
# the system decides whether to replace a running extension; and the signing itself, by Xcode's
# manual style or by codesign. Included by CMakeLists.txt once TEY_TEAM_ID is known.

# Signed: Xcode always signs; any other generator signs when given an identity.
if(CMAKE_GENERATOR STREQUAL "Xcode" OR TEY_CODESIGN_IDENTITY)
  set(TEY_SIGNED ON)
else()
  set(TEY_SIGNED OFF)
endif()

# A restricted entitlement without a profile that grants it is refused at launch ("No matching
# profile found"), so a signed build without both profiles is refused here instead.
set(_missing "")
foreach(_which APP EXTENSION)
  if(TEY_${_which}_PROFILE AND NOT EXISTS "${TEY_${_which}_PROFILE}")
    message(FATAL_ERROR "TEY_${_which}_PROFILE is ${TEY_${_which}_PROFILE}, which is not there")
  endif()
  if(NOT TEY_${_which}_PROFILE)
    list(APPEND _missing "TEY_${_which}_PROFILE")
  endif()
endforeach()
if(TEY_SIGNED AND _missing)
  if(TEY_SIGNING STREQUAL "developer-id")
    set(_kind "Developer ID")
  else()
    set(_kind "macOS App Development")
  endif()
  list(LENGTH _missing _count)
  list(JOIN _missing " and " _missing_text)
  if(_count GREATER 1)
    string(APPEND _missing_text " are not set")
  else()
    string(APPEND _missing_text " is not set")
  endif()
  message(FATAL_ERROR
    "A signed build embeds a provisioning profile in each bundle, or macOS refuses to launch "
    "it; ${_missing_text}. Make two ${_kind} profiles for team ${TEY_TEAM_ID} in "
    "your Apple developer account, one for com.pelmo.tey and one for com.pelmo.tey.filter, "
    "and pass -DTEY_APP_PROFILE=/path/to/app.provisionprofile "
    "-DTEY_EXTENSION_PROFILE=/path/to/extension.provisionprofile")
endif()

# CFBundleVersion: a number that grows with the source's history, so that every build given out
# differs from the one before and the system swaps the running extension for it.
if(TEY_BUILD_NUMBER STREQUAL "")
  find_package(Git QUIET)
  set(_count "")
  if(GIT_FOUND)
    execute_process(COMMAND ${GIT_EXECUTABLE} rev-list --count HEAD
      WORKING_DIRECTORY ${PROJECT_SOURCE_DIR} OUTPUT_VARIABLE _count
      RESULT_VARIABLE _count_result OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    if(NOT _count_result EQUAL 0)
      set(_count "")
    endif()
  endif()
  if(_count MATCHES "^[0-9]+$")
    set(TEY_BUNDLE_VERSION ${_count})
    # A commit or a checkout moves HEAD: configure again, so the number follows.
    execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse --path-format=absolute
                            --git-path logs/HEAD
      WORKING_DIRECTORY ${PROJECT_SOURCE_DIR} OUTPUT_VARIABLE _head_log
      RESULT_VARIABLE _head_result OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    if(_head_result EQUAL 0 AND EXISTS "${_head_log}")
      set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${_head_log}")
    endif()
  else()
    # A source without its history (an archive): the version as one number, which still grows
    # from release to release.
    math(EXPR TEY_BUNDLE_VERSION
      "${PROJECT_VERSION_MAJOR} * 10000 + ${PROJECT_VERSION_MINOR} * 100 + ${PROJECT_VERSION_PATCH}")
    message(STATUS "No git history: CFBundleVersion is ${TEY_BUNDLE_VERSION}, from the version; "
                   "pass -DTEY_BUILD_NUMBER=N for a number that grows with every build")
  endif()
elseif(TEY_BUILD_NUMBER MATCHES "^[1-9][0-9]*$")
  set(TEY_BUNDLE_VERSION ${TEY_BUILD_NUMBER})
else()
  message(FATAL_ERROR "TEY_BUILD_NUMBER is a whole number above 0, not '${TEY_BUILD_NUMBER}'")
endif()

if(NOT CMAKE_GENERATOR STREQUAL "Xcode" AND TEY_CODESIGN_IDENTITY)
  find_program(TEY_CODESIGN codesign)
  if(NOT TEY_CODESIGN)
    message(FATAL_ERROR "Signing needs codesign, which comes with Xcode or its command-line tools")
  endif()
endif()

# A profile that does not grant what the bundle is signed with is refused now, not at launch.
# A new profile at the same path configures again, and is checked again.
find_package(Python3 COMPONENTS Interpreter QUIET)
function(tey_check_profile profile entitlements)
  if(NOT profile)
    return()
  endif()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${profile})
  if(NOT Python3_Interpreter_FOUND)
    message(STATUS "No python3: ${profile} is embedded unchecked")
    return()
  endif()
  execute_process(
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/profile_grants.py ${profile}
            ${entitlements}
    RESULT_VARIABLE _result ERROR_VARIABLE _said ERROR_STRIP_TRAILING_WHITESPACE)
  if(NOT _result EQUAL 0)
    message(FATAL_ERROR "${_said}")
  endif()
endfunction()

# Xcode's way: manual signing with the named profiles (its automatic style does not take the
# Developer ID content-filter value), the hardened runtime, and Xcode's own embedding.
function(tey_xcode_signing target bundle_id profile)
  if(NOT CMAKE_GENERATOR STREQUAL "Xcode")
    return()
  endif()
  # Xcode names a profile by its UUID; the profile itself is a signed property list.
  set(_decoded ${CMAKE_CURRENT_BINARY_DIR}/${bundle_id}.provisionprofile.plist)
  execute_process(COMMAND security cms -D -i ${profile} -o ${_decoded} RESULT_VARIABLE _r)
  if(_r EQUAL 0)
    execute_process(COMMAND /usr/libexec/PlistBuddy -c "Print :UUID" ${_decoded}
      OUTPUT_VARIABLE _uuid RESULT_VARIABLE _r OUTPUT_STRIP_TRAILING_WHITESPACE)
  endif()
  if(NOT _r EQUAL 0 OR NOT _uuid)
    message(FATAL_ERROR "${profile} is not a provisioning profile (security cms -D cannot read it)")
  endif()
  if(TEY_CODESIGN_IDENTITY)
    set(_identity "${TEY_CODESIGN_IDENTITY}")
  elseif(TEY_SIGNING STREQUAL "developer-id")
    set(_identity "Developer ID Application")
  else()
    set(_identity "Apple Development")
  endif()
  set_target_properties(${target} PROPERTIES
    XCODE_ATTRIBUTE_PRODUCT_BUNDLE_IDENTIFIER ${bundle_id}
    XCODE_ATTRIBUTE_CODE_SIGN_STYLE Manual
    XCODE_ATTRIBUTE_CODE_SIGN_IDENTITY "${_identity}"
    XCODE_ATTRIBUTE_PROVISIONING_PROFILE_SPECIFIER ${_uuid}
    XCODE_ATTRIBUTE_ENABLE_HARDENED_RUNTIME YES
    XCODE_ATTRIBUTE_OTHER_CODE_SIGN_FLAGS "--timestamp")
  if(TEY_SIGNING STREQUAL "developer-id")
    # Notarization refuses a debugging entitlement.
    set_target_properties(${target} PROPERTIES XCODE_ATTRIBUTE_CODE_SIGN_INJECT_BASE_ENTITLEMENTS NO)
  endif()
endfunction()

# The codesign way, for any other generator: the profile goes in first, then the signature with
# the hardened runtime covers it. Both steps follow a relink; the profile, the entitlements and
# the Info.plist are made link inputs, so a change to any of them relinks and signs again.
function(tey_sign_bundle target entitlements info_plist profile)
  tey_check_profile("${profile}" ${entitlements})
  if(CMAKE_GENERATOR STREQUAL "Xcode")
    return()
  endif()
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${entitlements} ${info_plist})
  if(profile)
    set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${profile})
    add_custom_command(TARGET ${target} POST_BUILD
      COMMAND ${CMAKE_COMMAND} -E copy ${profile}
              "$<TARGET_BUNDLE_CONTENT_DIR:${target}>/embedded.provisionprofile"
      VERBATIM)
  endif()
  if(TEY_CODESIGN_IDENTITY)
    add_custom_command(TARGET ${target} POST_BUILD
      COMMAND ${TEY_CODESIGN} --force --options runtime --timestamp --entitlements ${entitlements}
              --sign ${TEY_CODESIGN_IDENTITY} $<TARGET_BUNDLE_DIR:${target}>
      VERBATIM)
  endif()
endfunction()

# The app carries the extension in Contents/Library/SystemExtensions, where activation finds it
# (and any other bundle in the folder named). The copy is made from the bundle's built files
# whenever they change; the app's link depends on the copy, so the app is signed again over it.
# Whatever goes into the app goes in this way, before the app's signature.
function(tey_embed_bundle app inner folder inner_inputs)
  set(_folder "$<TARGET_BUNDLE_CONTENT_DIR:${app}>/${folder}")
  set(_copy
    COMMAND ${CMAKE_COMMAND} -E rm -rf "${_folder}/$<TARGET_BUNDLE_DIR_NAME:${inner}>"
    COMMAND ${CMAKE_COMMAND} -E make_directory ${_folder}
    COMMAND ${CMAKE_COMMAND} -E copy_directory "$<TARGET_BUNDLE_DIR:${inner}>"
            "${_folder}/$<TARGET_BUNDLE_DIR_NAME:${inner}>")
  add_dependencies(${app} ${inner})
  if(CMAKE_GENERATOR STREQUAL "Xcode")
    # Xcode runs this phase on every build and signs the app after it.
    add_custom_command(TARGET ${app} POST_BUILD ${_copy} VERBATIM)
    return()
  endif()
  list(FILTER inner_inputs EXCLUDE REGEX "^$")
  set(_stamp ${CMAKE_CURRENT_BINARY_DIR}/${inner}.embedded)
  add_custom_command(OUTPUT ${_stamp} ${_copy}
    COMMAND ${CMAKE_COMMAND} -E touch ${_stamp}
    DEPENDS ${inner} "$<TARGET_FILE:${inner}>" ${inner_inputs}
    COMMENT "Copying ${inner} into ${app}"
    VERBATIM)
  add_custom_target(${inner}_in_app DEPENDS ${_stamp})
  add_dependencies(${app} ${inner}_in_app)
  set_property(TARGET ${app} APPEND PROPERTY LINK_DEPENDS ${_stamp})
endfunction()

# Cross build for macOS from Linux with clang and lld against a real macOS SDK.
#   cmake -S . -B build/macos-arm64 -DCMAKE_TOOLCHAIN_FILE=cmake/macos-cross.cmake \
#         -DTEY_MACOS_SDK=/path/to/MacOSX12.0.sdk -DTEY_MACOS_ARCH=arm64
# The SDK is used through a view of links (cmake/macos-sdk-view.sh), so that an SDK whose
# symbolic links were flattened into files still works; nothing of it is copied.
set(CMAKE_SYSTEM_NAME Darwin)
set(CMAKE_SYSTEM_VERSION 21.0)  # Darwin 21: macOS 12

# try_compile reads this file again; the settings go with it.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES TEY_MACOS_SDK TEY_MACOS_ARCH TEY_MACOS_SDK_VIEW)

if(NOT TEY_MACOS_SDK)
  set(TEY_MACOS_SDK "$ENV{TEY_MACOS_SDK}")
endif()
if(NOT TEY_MACOS_SDK OR NOT EXISTS "${TEY_MACOS_SDK}/SDKSettings.json" AND
   NOT EXISTS "${TEY_MACOS_SDK}/usr/include/stdio.h")
  message(FATAL_ERROR "Set TEY_MACOS_SDK to a macOS SDK folder (MacOSX12.0.sdk or later)")
endif()
if(NOT TEY_MACOS_ARCH)
  set(TEY_MACOS_ARCH arm64)
endif()
if(NOT TEY_MACOS_ARCH MATCHES "^(x86_64|arm64)$")
  message(FATAL_ERROR "TEY_MACOS_ARCH is x86_64 or arm64, not ${TEY_MACOS_ARCH}")
endif()
set(TEY_MACOS_DEPLOYMENT_TARGET 12.0)

if(NOT TEY_MACOS_SDK_VIEW)
  get_filename_component(_sdk_name "${TEY_MACOS_SDK}" NAME)
  set(TEY_MACOS_SDK_VIEW "${CMAKE_CURRENT_LIST_DIR}/../build/sdk-view/${_sdk_name}")
  execute_process(
    COMMAND bash "${CMAKE_CURRENT_LIST_DIR}/macos-sdk-view.sh" "${TEY_MACOS_SDK}"
            "${TEY_MACOS_SDK_VIEW}"
    RESULT_VARIABLE _view_result)
  if(NOT _view_result EQUAL 0)
    message(FATAL_ERROR "Could not make a view of the SDK ${TEY_MACOS_SDK}")
  endif()
endif()

set(CMAKE_OSX_SYSROOT "${TEY_MACOS_SDK_VIEW}" CACHE PATH "" FORCE)
set(CMAKE_OSX_ARCHITECTURES "${TEY_MACOS_ARCH}" CACHE STRING "" FORCE)
set(CMAKE_OSX_DEPLOYMENT_TARGET "${TEY_MACOS_DEPLOYMENT_TARGET}" CACHE STRING "" FORCE)
set(CMAKE_SYSTEM_PROCESSOR ${TEY_MACOS_ARCH})

set(_target ${TEY_MACOS_ARCH}-apple-macos${TEY_MACOS_DEPLOYMENT_TARGET})
foreach(lang C CXX OBJC OBJCXX)
  set(CMAKE_${lang}_COMPILER_TARGET ${_target})
endforeach()
# Debian's clang 14 and lld 14; the LLVM tools come from the same release.
find_program(TEY_CLANG NAMES clang clang-14 REQUIRED NO_CMAKE_FIND_ROOT_PATH)
find_program(TEY_CLANGXX NAMES clang++ clang++-14 REQUIRED NO_CMAKE_FIND_ROOT_PATH)
find_program(TEY_LLVM_AR NAMES llvm-ar llvm-ar-14 REQUIRED NO_CMAKE_FIND_ROOT_PATH)
find_program(TEY_LLVM_RANLIB NAMES llvm-ranlib llvm-ranlib-14 REQUIRED NO_CMAKE_FIND_ROOT_PATH)
find_program(TEY_INSTALL_NAME_TOOL NAMES llvm-install-name-tool llvm-install-name-tool-14
             REQUIRED NO_CMAKE_FIND_ROOT_PATH)
set(CMAKE_INSTALL_NAME_TOOL ${TEY_INSTALL_NAME_TOOL} CACHE FILEPATH "" FORCE)
set(CMAKE_C_COMPILER ${TEY_CLANG})
set(CMAKE_CXX_COMPILER ${TEY_CLANGXX})
set(CMAKE_OBJC_COMPILER ${TEY_CLANG})
set(CMAKE_OBJCXX_COMPILER ${TEY_CLANGXX})
set(CMAKE_AR ${TEY_LLVM_AR} CACHE FILEPATH "" FORCE)
set(CMAKE_RANLIB ${TEY_LLVM_RANLIB} CACHE FILEPATH "" FORCE)
set(CMAKE_CXX_FLAGS_INIT "-stdlib=libc++")
set(CMAKE_OBJCXX_FLAGS_INIT "-stdlib=libc++")
foreach(kind EXE SHARED MODULE)
  set(CMAKE_${kind}_LINKER_FLAGS_INIT "-fuse-ld=lld")
endforeach()

# Headers and libraries come from the SDK only; programs from this machine.
set(CMAKE_FIND_ROOT_PATH "${TEY_MACOS_SDK_VIEW}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_FIND_FRAMEWORK LAST)

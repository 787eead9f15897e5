# ONNX Runtime from third_party/onnxruntime (scripts/setup places it there).
set(QV_ORT_DIR "${CMAKE_SOURCE_DIR}/third_party/onnxruntime")
if(NOT EXISTS "${QV_ORT_DIR}/lib/libonnxruntime.so.1")
  message(FATAL_ERROR "ONNX Runtime not found in ${QV_ORT_DIR}: run scripts/setup")
endif()
add_library(onnxruntime SHARED IMPORTED GLOBAL)
set_target_properties(onnxruntime PROPERTIES
  IMPORTED_LOCATION "${QV_ORT_DIR}/lib/libonnxruntime.so.1"
  IMPORTED_SONAME "libonnxruntime.so.1"
  INTERFACE_INCLUDE_DIRECTORIES "${QV_ORT_DIR}/include")

# An explicit rpath: CMake's default build rpath can leave an empty entry,
# which would search the current directory.
set(CMAKE_BUILD_WITH_INSTALL_RPATH ON)
set(CMAKE_INSTALL_RPATH "${QV_ORT_DIR}/lib")

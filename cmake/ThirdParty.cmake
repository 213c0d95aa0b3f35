# Components delivered through scripts/fetch-third-party.sh into ${ZANDREL_THIRD_PARTY_DIR}.
# Each is optional at configure time; targets that need one check ZANDREL_HAVE_<NAME>.
set(_ort_dir ${ZANDREL_THIRD_PARTY_DIR}/onnxruntime)
if(EXISTS ${_ort_dir}/lib/libonnxruntime.so.1 AND EXISTS ${_ort_dir}/include/onnxruntime_cxx_api.h)
  add_library(zandrel_onnxruntime SHARED IMPORTED GLOBAL)
  set_target_properties(zandrel_onnxruntime PROPERTIES
    IMPORTED_LOCATION ${_ort_dir}/lib/libonnxruntime.so.1
    IMPORTED_SONAME libonnxruntime.so.1
    INTERFACE_INCLUDE_DIRECTORIES ${_ort_dir}/include)
  set(ZANDREL_HAVE_ORT ON)
  set(CMAKE_BUILD_RPATH ${CMAKE_BUILD_RPATH} ${_ort_dir}/lib)
else()
  set(ZANDREL_HAVE_ORT OFF)
endif()
set(ZANDREL_LLAMA_SERVER ${ZANDREL_THIRD_PARTY_DIR}/bin/llama-server)
set(ZANDREL_WHISPER_SERVER ${ZANDREL_THIRD_PARTY_DIR}/bin/whisper-server)

// The process's one ONNX Runtime environment for the voice models.
#pragma once

#include <onnxruntime_cxx_api.h>

namespace zandrel_voice {

Ort::Env& ort_env();
// Session options for small models scored on the caller's thread: one intra-op thread.
Ort::SessionOptions single_thread_options();

}  // namespace zandrel_voice

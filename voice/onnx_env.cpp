#include "voice/onnx_env.h"

namespace zandrel_voice {

Ort::Env& ort_env() {
    // Never destroyed: sessions may outlive static destruction order.
    static Ort::Env* env = new Ort::Env(ORT_LOGGING_LEVEL_ERROR, "zandrel-voice");
    return *env;
}

Ort::SessionOptions single_thread_options() {
    Ort::SessionOptions so;
    so.SetIntraOpNumThreads(1);
    so.SetInterOpNumThreads(1);
    so.SetGraphOptimizationLevel(GraphOptimizationLevel::ORT_ENABLE_ALL);
    return so;
}

}  // namespace zandrel_voice

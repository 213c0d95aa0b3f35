/*
 * Builds one ONNX Runtime environment on first use, even when several threads arrive together, and
 * returns the same reference afterwards; the session options keep a model's work on the calling
 * thread.
 */
#include "voice/onnx_env.h"

#include <cstdlib>

namespace zandrel_voice {

Ort::Env& ort_env() {
    // Never destroyed: sessions may outlive static destruction order.
    static Ort::Env* env = [] {
        ::setenv("ORT_DISABLE_TELEMETRY", "1", 0);
        auto* e = new Ort::Env(ORT_LOGGING_LEVEL_ERROR, "zandrel-voice");
        e->DisableTelemetryEvents();
        return e;
    }();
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

// Starts the real whisper-server (built by scripts/third_party/whisper_server.sh) on a free
// loopback port with the generated tiny random-weight model; see ServerProcess.
#pragma once

#include "support/server_process.h"

#include <filesystem>

namespace testsupport {

class WhisperServer : public ServerProcess {
public:
    WhisperServer();
    static std::filesystem::path binary_path();
    static std::filesystem::path model_path();
};

}  // namespace testsupport

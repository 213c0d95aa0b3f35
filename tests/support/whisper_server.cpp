/*
 * Supplies ServerProcess with what a run of whisper-server takes: the binary and the model under
 * the third-party folder, the script that provides them, the path /health, and a function that
 * builds the command line once a port is known.
 */
#include "support/whisper_server.h"

#include "support/test_support.h"

namespace testsupport {

std::filesystem::path WhisperServer::binary_path() { return third_party_dir() / "bin" / "whisper-server"; }
std::filesystem::path WhisperServer::model_path() { return third_party_dir() / "models" / "test-whisper.bin"; }

WhisperServer::WhisperServer()
    : ServerProcess({"whisper-server", binary_path(), model_path(),
                     "scripts/fetch-third-party.sh (scripts/third_party/whisper_server.sh)", "/health",
                     [](int port) {
                         return std::vector<std::string>{binary_path().string(), "--host", "127.0.0.1", "--port",
                                                         std::to_string(port), "-t", "2", "-m",
                                                         model_path().string()};
                     }}) {}

}  // namespace testsupport

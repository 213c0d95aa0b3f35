// A home for the wake-word provisioning tests: the branded folders in a fresh temp folder,
// a configuration record backed by its own config.yaml, the loopback portal and file server,
// and the lines the sync sends to its log callback.
#pragma once

#include "branding/zandrel_config.h"
#include "fakes/fake_portal.h"
#include "fakes/file_server.h"
#include "platform/crypto.h"
#include "portal/zandrel_morvane.h"
#include "portal/zandrel_oww.h"
#include "support/test_support.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace oww_test {

namespace fs = std::filesystem;
using testsupport::ScopedEnv;
using testsupport::TempDir;

struct OwwHome {
    TempDir dir;
    ScopedEnv programdata{"PROGRAMDATA", (dir / "programdata").string()};
    ScopedEnv appdata{"APPDATA", (dir / "appdata").string()};
    ScopedEnv profile{"USERPROFILE", (dir / "profile").string()};
    zandrel_config::ConfigRecord config;
    fs::path config_path = dir / "config.yaml";
    std::vector<std::string> lines;  // what went through the log callback

    explicit OwwHome(const std::string& yaml = "wake_word: hey tavio\n") {
        testsupport::write_text(config_path, yaml);
        config.set_path(config_path);
        config.load();
    }
    zandrel_oww::LogFn log() {
        return [this](const std::string& m) { lines.push_back(m); };
    }
    fs::path wake_dir() const { return dir / "programdata" / "Morvane" / "KELVA-AI" / "wakeword"; }
    std::string config_text() const { return testsupport::read_text(config_path); }
    std::string cfg(const std::string& key) const {
        auto v = config.raw(key);
        return v && v->is_string() ? v->get<std::string>() : "";
    }
};

inline fakes::FileBehaviour answering(int status) {
    fakes::FileBehaviour b;
    b.status = status;
    return b;
}
// The connection closes after `bytes` of the body although the whole length was announced.
inline fakes::FileBehaviour cut_after(std::uint64_t bytes) {
    fakes::FileBehaviour b;
    b.drop_after = bytes;
    return b;
}

// A portal and a file server on loopback, and a portal client of the portal.
struct OwwPeers {
    fakes::FakePortal portal;
    fakes::FileServer files;
    std::optional<ScopedEnv> url;
    std::unique_ptr<zandrel_morvane::DeviceManager> dm;

    explicit OwwPeers(const fs::path& state_dir) {
        url.emplace("KELVA_API_URL", portal.base_url());
        dm = std::make_unique<zandrel_morvane::DeviceManager>(state_dir);
    }
    // Assigns a model served at /models/<file> with its digest and size.
    nlohmann::ordered_json assign(const std::string& bytes, nlohmann::ordered_json extra = nlohmann::ordered_json::object()) {
        files.add_file("/models/custom.onnx", bytes);
        nlohmann::ordered_json model = {{"publicUrl", files.url("/models/custom.onnx")},
                                        {"wakeword", "Hey Nova"},
                                        {"modelFile", "Hey Nova.onnx"},
                                        {"modelName", "nova"},
                                        {"fileHash", crypto::sha256_hex(bytes)},
                                        {"fileSize", bytes.size()}};
        for (auto& [k, v] : extra.items()) model[k] = v;
        portal.set_wake_word_answer({{"success", true}, {"data", {{"model", model}}}});
        return model;
    }
};

}  // namespace oww_test

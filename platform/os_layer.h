// Linux forms of the desktop-platform facilities the programs expect: the Documents folder,
// the shared data folder fallback, memory size, CPU brand, UI language, console close
// handling, the power plan and the platform speech facilities (absent here).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace os_layer {

namespace fs = std::filesystem;

// Environment variable; no value when unset. env_or gives `fallback` when unset.
std::optional<std::string> getenv(const char* name);
std::string env_or(const char* name, const std::string& fallback);

// The user's home folder ($HOME, else the password database).
fs::path home_dir();
// A leading "~" (alone or before a separator) replaced by home_dir(); other paths unchanged.
fs::path expand_user(const fs::path& path);

// The real Documents folder: `xdg-user-dir DOCUMENTS` / user-dirs.dirs, else $HOME/Documents.
// No value when it cannot be determined (the caller then falls back as it would on failure
// of the platform's known-folder query).
std::optional<fs::path> known_documents_folder();

// The counterpart of "C:/ProgramData" for a missing PROGRAMDATA: $XDG_DATA_HOME, else
// ~/.local/share.
fs::path default_program_data();
// The counterpart of a missing APPDATA: $XDG_CONFIG_HOME, else ~/.config.
fs::path default_appdata();

// Total physical memory in bytes (/proc/meminfo); no value when unreadable.
std::optional<std::uint64_t> total_memory_bytes();
// CPU model name (/proc/cpuinfo); no value when unreadable.
std::optional<std::string> cpu_brand();
// The user's UI language tag ("en-US"); no value when unknown.
std::optional<std::string> user_ui_language();

// The primary language identifier of the desktop's display language (9 English, 10 Spanish,
// ...); this platform has no such setting, so always no value (callers go on to the locale).
std::optional<int> ui_language_primary_id();

// Console close / interrupt: SIGINT, SIGTERM and SIGHUP run `handler` on one helper thread
// (never inside the signal handler itself), once per signal; installing again replaces it.
// Returns false when it could not be set. Signals that come while no handler is installed
// are dropped (the process goes on: it is already on its way out).
bool install_console_ctrl_handler(std::function<void(int signal)> handler);
// Removes the handler and waits until a call of it in flight has returned: after this no
// call of the old handler runs, so what it captured may be destroyed. Never call it holding a
// lock the handler takes. Called from inside the handler it only removes it.
void uninstall_console_ctrl_handler();

// Installs a handler for its own lifetime: declare it after the objects the handler uses.
class ConsoleCtrlHandler {
public:
    explicit ConsoleCtrlHandler(std::function<void(int signal)> handler);
    ~ConsoleCtrlHandler();
    ConsoleCtrlHandler(const ConsoleCtrlHandler&) = delete;
    ConsoleCtrlHandler& operator=(const ConsoleCtrlHandler&) = delete;
    bool installed() const { return installed_; }

private:
    bool installed_;
};

// Power plans do not exist here: always "not available", nothing changes.
struct PowerPlanResult {
    bool available = false;
    std::string message = "power plan control not available on this platform";
};
PowerPlanResult power_plan_get_active();
PowerPlanResult power_plan_set(const std::string& guid);

// A power scheme id as the platform writes it: 8-4-4-4-12 hexadecimal digits.
bool is_power_scheme_guid(std::string_view text);

// The power-plan layer the window's goodbye restore runs against; tests substitute a
// recording one. `set_active` reports success only when the scheme was switched within the
// time-out (here never: the platform has no power plans).
class PowerPlanControl {
public:
    virtual ~PowerPlanControl() = default;
    struct Outcome {
        bool ok = false;
        std::string message;  // why it did not switch
    };
    virtual Outcome set_active(const std::string& guid, std::chrono::milliseconds timeout) = 0;
};
PowerPlanControl& system_power_plan();

// Opens an address in the desktop's web browser: `xdg-open` with the address as its one
// argument (never a shell), reaped on a helper thread. Throws std::runtime_error when the
// opener cannot be started.
void open_in_browser(const std::string& address);

// Is standard output present and writable (a windowless launch has none)?
bool stdout_usable();
// Replaces missing standard streams with /dev/null so later writes succeed and go nowhere.
void install_null_sinks_if_missing();

}  // namespace os_layer

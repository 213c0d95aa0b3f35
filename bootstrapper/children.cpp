#include "bootstrapper/children.h"

#include <csignal>
#include <stdexcept>
#include <thread>

namespace boot {

Children::Entry& Children::at(Id id) {
    if (id >= entries_.size()) throw std::out_of_range("no such child");
    return *entries_[id];
}

bool Children::signal_group(Entry& e, int sig) {
    // Only a child not yet reaped: its pid (and group id) cannot have been reused.
    if (e.child.pid() <= 0 || !e.child.running()) return false;
    return ::kill(-e.child.pid(), sig) == 0;
}

Children::Id Children::start(const std::string& name, const std::vector<std::string>& argv,
                             process::SpawnOptions options) {
    options.new_session = true;
    options.close_other_fds = true;
    // Killed outright (SIGKILL, the out-of-memory killer), KELVA-AI cannot stop its children:
    // the kernel does it for us (SIGTERM unless the caller chose another signal).
    if (options.parent_death_signal == 0) options.parent_death_signal = SIGTERM;
    auto child = process::spawn(argv, options);
    std::lock_guard lock(mu_);
    entries_.push_back(std::make_unique<Entry>(Entry{name, std::move(child)}));
    return entries_.size() - 1;
}

bool Children::running(Id id) {
    std::lock_guard lock(mu_);
    return at(id).child.running();
}

std::optional<int> Children::exit_code(Id id) {
    std::lock_guard lock(mu_);
    Entry& e = at(id);
    if (e.child.running()) return std::nullopt;
    return e.child.wait(std::chrono::milliseconds(0));
}

int Children::pid(Id id) {
    std::lock_guard lock(mu_);
    return at(id).child.pid();
}

const std::string& Children::name(Id id) {
    std::lock_guard lock(mu_);
    return at(id).name;
}

bool Children::request_stop(Id id) {
    std::lock_guard lock(mu_);
    return signal_group(at(id), SIGTERM);
}

void Children::request_stop_all() {
    std::lock_guard lock(mu_);
    for (auto& e : entries_) signal_group(*e, SIGTERM);
}

bool Children::stop(Id id, std::chrono::milliseconds grace) {
    std::lock_guard lock(mu_);
    Entry& e = at(id);
    if (!e.child.running()) return false;
    signal_group(e, SIGTERM);
    if (!e.child.wait(grace)) {
        signal_group(e, SIGKILL);
        e.child.wait();
    }
    // Helpers of the child left in its group go too.
    ::kill(-e.child.pid(), SIGKILL);
    return true;
}

std::vector<int> Children::running_pids() {
    std::lock_guard lock(mu_);
    std::vector<int> pids;
    for (auto& e : entries_)
        if (e->child.running()) pids.push_back(e->child.pid());
    return pids;
}

}  // namespace boot

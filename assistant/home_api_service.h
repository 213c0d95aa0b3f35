// Start and stop of the home API inside zandrel-core. start_home_api gathers the settings
// from the configuration record, makes sure a master token exists (configured, else the
// token file, else a new one written owner-only), works out the portal address, builds the
// server and runs its serve loop on a thread of its own; it never lets a failure escape.
// stop_home_api ends the loop and releases the socket. Both run on the main thread.
#pragma once

#include <memory>
#include <string>
#include <thread>

namespace zandrel_home_api {
class HomeAPIServer;
}

namespace zandrel_app {

class App;

// The running server and the thread of its serve loop.
class HomeApiService {
public:
    explicit HomeApiService(std::unique_ptr<zandrel_home_api::HomeAPIServer> server);
    ~HomeApiService();  // stops the server if still running
    HomeApiService(const HomeApiService&) = delete;
    HomeApiService& operator=(const HomeApiService&) = delete;

    zandrel_home_api::HomeAPIServer& server() { return *server_; }
    // shutdown, join the loop, server_close; throws what either throws.
    void stop();

private:
    std::unique_ptr<zandrel_home_api::HomeAPIServer> server_;
    std::thread loop_;
    bool stopped_ = false;
};

// The running service, or null when disabled or when it could not start.
std::unique_ptr<HomeApiService> start_home_api(App& app);
// Stops and forgets the service; a second call does nothing. Never throws.
void stop_home_api(std::unique_ptr<HomeApiService>& service, App& app);

}  // namespace zandrel_app

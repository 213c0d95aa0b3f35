// UTC time stamps of the agent framework: "YYYY-MM-DDTHH:MM:SS.ffffffZ", the point and the
// fraction left out when the microsecond part is zero.
#pragma once

#include <chrono>
#include <string>

namespace agentic {

std::string format_utc_iso(std::chrono::system_clock::time_point when);
std::string utcnow_iso();

}  // namespace agentic

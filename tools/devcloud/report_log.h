// What devcloud says about the requests it serves. By default it logs only what tells the story
// of the demo: the execution reports the agent sends (an open, an update, a close, a failure),
// one line each, beside the signals devcloud itself hands out. The agent polls many times a
// minute, so every other request is logged only when asked for (--log-requests or
// DEVCLOUD_LOG_REQUESTS=1), as "GET /path".
//
// Thread-safety: plain functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "testing/scripted_server.h"

namespace zelvor::devcloud {

// The environment variable that, set to "1" or "true", logs every request.
inline constexpr std::string_view kLogRequestsEnv = "DEVCLOUD_LOG_REQUESTS";

// The log line of one request, without the "[devcloud]" tag: a line for an execution report,
// "METHOD /path" for any other request when every_request is set, else nothing.
std::optional<std::string> RequestLine(const testing::RecordedRequest& r, bool every_request);

// Whether the environment's value of kLogRequestsEnv asks for every request.
bool LogRequestsFromEnv(std::string_view value);

}  // namespace zelvor::devcloud

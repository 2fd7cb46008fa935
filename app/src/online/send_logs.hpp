#pragma once
// "Send logs": the command's side gathers what only the application state knows (the game folder,
// the installed versions, the add-on choices, the feedback identity) into a `LogJob`, then the
// report is collected and uploaded over the online service's servers.
#include "app_state.hpp"
#include "vorna/diag/log_report.hpp"
#include "vorna/result.hpp"

#include <string>

namespace vorna {

// The job for the nickname `who`, with the game-running flag as it is now.
LogJob make_log_job(App& app, const std::string& who);

// Collects and uploads the job's report through the shared client; answers the reference text.
Result<std::string> send_logs(App& app, const LogJob& job);

} // namespace vorna

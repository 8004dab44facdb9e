#include "agents/snifferagent/go_robust.h"

#include "agents/snifferagent/settings.h"
#include "core/runtime/task.h"
#include "robustly/robustly.h"

namespace qx::snifferagent {

void GoRobust(const std::string& name, std::function<void()> body) {
  robustly::RunOptions opts = Settings.robustly_options;
  rt::Go(name, [body = std::move(body), opts] { robustly::Run(body, &opts); });
}

}  // namespace qx::snifferagent

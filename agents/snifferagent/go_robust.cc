#include "agents/snifferagent/go_robust.h"

#include "core/runtime/fault.h"
#include "core/runtime/task.h"
#include "log/log.h"

namespace qx::snifferagent {

void GoRobust(const std::string& name, std::function<void()> body, const robustly::RunOptions& given) {
  robustly::RunOptions opts = given;
  rt::Go(name, [name, body = std::move(body), opts] {
    try {
      robustly::Run(body, &opts);
    } catch (const rt::Fault& f) {
      // The runner gave up: say so in the log before the task's fault ends
      // the process (its report goes to standard error only).
      log::Write(log::ERROR, "task ", name, ": ", f.what());
      throw;
    }
  });
}

}  // namespace qx::snifferagent

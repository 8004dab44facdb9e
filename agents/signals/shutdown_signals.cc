#include "agents/signals/shutdown_signals.h"

#include "agents/checkin/send.h"
#include "core/gofmt/gofmt.h"
#include "core/runtime/exit.h"
#include "core/runtime/select.h"
#include "core/runtime/task.h"
#include "log/log.h"

namespace qx::signals {

void HandleSignal(int sig, std::shared_ptr<api_client::Client> client, uint64_t hostId, const std::string& name,
                  const std::string& version, rt::Clock& clock) {
  auto timedOut = rt::MakeChan<rt::Unit>(1);
  rt::TimerPtr timer = clock.AfterFunc(kShutdownEventLimit, [timedOut] { timedOut->close(); });

  // The event goes out on a task of its own so that the limit can cut it short.
  auto sent = rt::MakeChan<rt::Unit>(0);
  const std::string message = gofmt::Sprintf("%s %s stopped: signal received (%s)", name, version, SignalString(sig));
  rt::Go("ShutdownEvent", [client, hostId, message, sent] {
    checkin::SendShutdownEvent(*client, hostId, message);
    sent->close();  // sent or failed: the attempt is over
  });

  std::string eventStatus = "[event:timeout]";
  const std::string extraStatus;  // no extra handler in this agent
  rt::Select()
      .recv<rt::Unit>(sent, [&](std::optional<rt::Unit>) { eventStatus = "[event:sent]"; })
      .recv<rt::Unit>(timedOut, [](std::optional<rt::Unit>) {})
      .wait();
  timer->Stop();

  // A log that blocks (a full pipe, a hung terminal) must not keep the
  // process alive.
  rt::ArmExit(0);
  log::Println(name, "version", version, "exiting on", SignalString(sig), eventStatus, extraStatus);
  rt::Exit(0);
}

void HandleStandardSignals(std::shared_ptr<api_client::Client> client, uint64_t hostId, const std::string& name,
                           const std::string& version, rt::Clock& clock, const std::function<void()>& ready) {
  HandleStandardSignals(
      std::function<void(int)>([&](int sig) { HandleSignal(sig, client, hostId, name, version, clock); }), ready);
}

}  // namespace qx::signals

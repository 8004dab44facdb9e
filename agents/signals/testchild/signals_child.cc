// Test-only program: installs the handler of the standard signals as
// program entry does, starts the signal task against the API at argv[1]
// (trusting the PEM roots in argv[2]), writes "ready" once the task takes
// the signals and waits to be signalled. An exit hook writes "exit hooks
// ran", to show that a signal exit runs them.
#include <unistd.h>

#include <memory>
#include <string>

#include "agents/signals/shutdown_signals.h"
#include "api-client/api_client.h"
#include "api-client/transport.h"
#include "core/runtime/exit.h"
#include "core/runtime/task.h"

int main(int argc, char** argv) {
  using namespace qx;
  if (signals::InstallStandardSignals()) return 3;
  if (argc != 3) return 2;
  api_client::Transport t;
  t.test_ca_file = argv[2];
  api_client::SetDefaultTransport(t);
  auto client = std::make_shared<api_client::Client>("tok-signals", std::string(argv[1]) + "/api");
  rt::AddExitHook([] {
    static const char kLine[] = "exit hooks ran\n";
    (void)!write(1, kLine, sizeof kLine - 1);
  });
  auto ready = rt::MakeChan<rt::Unit>(0);
  rt::Go("signals", [client, ready] {
    signals::HandleStandardSignals(client, 42, "qx-cassa-query", "1.0.0", rt::RealClock(), [ready] { ready->close(); });
  });
  ready->recv();
  if (signals::BlockStandardSignals()) return 4;
  static const char kReady[] = "ready\n";
  (void)!write(1, kReady, sizeof kReady - 1);
  for (;;) pause();
}

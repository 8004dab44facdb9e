/*
 * Adapts the process-wide log to Logger: plain lines go at ERROR, and fatal lines go at FATAL
 * after log::detail::ArmFatalExit. Exit calls rt::Exit(1).
 */
#include "core/aggregator/logger.h"

#include "core/runtime/exit.h"
#include "log/log.h"

namespace qx::aggregator_wire {

namespace {

class stdLogger : public Logger {
 public:
  void Output(const std::string& text) override { log::Write{log::ERROR, text}; }
  void OutputFatal(const std::string& text) override {
    log::detail::ArmFatalExit();
    log::Write{log::FATAL, text};
  }
  void Exit() override { rt::Exit(1); }
};

}  // namespace

Logger& StdLogger() {
  // The logger is never freed, so it stays usable during shutdown.
  static auto* l = new stdLogger();
  return *l;
}

}  // namespace qx::aggregator_wire

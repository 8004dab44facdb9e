#include "api-client/transport.h"

#include <mutex>

namespace qx::api_client {

namespace {
std::mutex& mu() {
  static std::mutex m;
  return m;
}
Transport& current() {
  static Transport t;
  return t;
}
}  // namespace

Transport DefaultTransport() {
  std::lock_guard<std::mutex> lk(mu());
  return current();
}

void SetDefaultTransport(Transport t) {
  std::lock_guard<std::mutex> lk(mu());
  current() = std::move(t);
}

}  // namespace qx::api_client

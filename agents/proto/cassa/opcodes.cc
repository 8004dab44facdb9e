/*
 * Maps each opcode byte to a descriptor holding whether it is a request, its name and its request
 * or response handler. The 256-entry table is built once, on the first call to `opcodes`, and is
 * indexed directly by the byte. `lookupOpcode` treats an entry with an empty name as unknown and
 * returns null for it. `String` maps such a null to "unknown". REGISTER, EVENT and BATCH have
 * names but no handlers, so callers get a descriptor whose handler pointers are both null.
 */
#include <array>

#include "agents/proto/cassa/handlers.h"

namespace qx::cassa {
namespace {

using Table = std::array<opcodeDesc, 256>;

// Built once; an entry with an empty name is an unknown opcode.
const Table& opcodes() {
  // A function-local static built by an immediately called lambda, so the table is filled exactly
  // once, and the language makes that first initialization thread-safe.
  static const Table t = [] {
    // Value-initialization leaves every unset entry with an empty name, which is what marks an
    // opcode as unknown.
    Table x{};
    auto set = [&x](opcodeType op, bool isRequest, std::string_view name, procReqFunc req, procRspFunc rsp) {
      // The uint8_t cast keeps the index within 0..255, inside the array.
      x[static_cast<uint8_t>(op)] = opcodeDesc{isRequest, name, req, rsp};
    };
    set(opcodeType::ERROR, false, "ERROR", nullptr, procError);
    set(opcodeType::STARTUP, true, "STARTUP", procStartup, nullptr);
    set(opcodeType::READY, false, "READY", nullptr, procReady);
    set(opcodeType::AUTHENTICATE, false, "AUTHENTICATE", nullptr, procAuthenticate);
    set(opcodeType::OPTIONS, true, "OPTIONS", procOptions, nullptr);
    set(opcodeType::SUPPORTED, false, "SUPPORTED", nullptr, procSupported);
    set(opcodeType::QUERY, true, "QUERY", procQuery, nullptr);
    set(opcodeType::RESULT, false, "RESULT", nullptr, procResult);
    set(opcodeType::PREPARE, true, "PREPARE", procPrepare, nullptr);
    set(opcodeType::EXECUTE, true, "EXECUTE", procExecute, nullptr);
    set(opcodeType::REGISTER, true, "REGISTER", nullptr, nullptr);
    set(opcodeType::EVENT, false, "EVENT", nullptr, nullptr);
    set(opcodeType::BATCH, true, "BATCH", nullptr, nullptr);
    set(opcodeType::AUTH_CHALLENGE, false, "AUTH_CHALLENGE", nullptr, procAuthChallenge);
    set(opcodeType::AUTH_RESPONSE, true, "AUTH_RESPONSE", procAuthResponse, nullptr);
    set(opcodeType::AUTH_SUCCESS, false, "AUTH_SUCCESS", nullptr, procAuthSuccess);
    return x;
  }();
  return t;
}

}  // namespace

const opcodeDesc* lookupOpcode(uint8_t op) {
  // op is a uint8_t, so every possible byte indexes inside the 256 entries.
  const opcodeDesc& d = opcodes()[op];
  return d.name.empty() ? nullptr : &d;
}

std::string_view String(opcodeType op) {
  const opcodeDesc* d = lookupOpcode(static_cast<uint8_t>(op));
  return d ? d->name : "unknown";
}

}  // namespace qx::cassa

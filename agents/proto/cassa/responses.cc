// RESULT and ERROR (native protocol v4 sections 4.2.1 and 4.2.5): only what
// the pending states need is parsed; the rest of a body is skipped or not read.

#include <optional>
#include <string>

#include "agents/proto/cassa/handlers.h"
#include "agents/proto/cassa/primitives.h"
#include "agents/proto/cassa/responses.h"
#include "core/runtime/errorf.h"
#include "log/log.h"

namespace qx::cassa {
namespace {

constexpr int32_t kRowsGlobalTableSpec = 0x0001;
constexpr int32_t kRowsHasMorePages = 0x0002;
constexpr int32_t kRowsNoMetadata = 0x0004;
constexpr int32_t kRowsMaxFlags = 7;
constexpr int32_t kPreparedGlobalTableSpec = 0x0001;

// Moves past the <col_spec_i> of a Rows metadata (native protocol v4 section
// 4.2.5.2): without a global table spec each names its keyspace and table,
// then its name and type. False (logged) when one cannot be read.
bool skipColumnSpecs(Cursor& c, int32_t flags, int32_t columns, bool globalTableSpec, uint16_t stream) {
  // Every column takes at least two bytes, so a huge count ends at the body's end.
  std::string_view skipped;
  for (int32_t i = 0; i < columns; ++i) {
    if (!globalTableSpec) {
      if (!c.StringTo(skipped)) {
        log::Debugf("!!!!! procResult stream=%d ROWS %d %d ksname%d ERR:%v", stream, flags, columns, i,
                    rt::ErrEOF());
        return false;
      }
      if (!c.StringTo(skipped)) {
        log::Debugf("!!!!! procResult stream=%d ROWS %d %d tablename%d ERR:%v", stream, flags, columns, i,
                    rt::ErrEOF());
        return false;
      }
    }
    if (!c.StringTo(skipped)) {
      log::Debugf("!!!!! procResult stream=%d ROWS %d %d name%d ERR:%v", stream, flags, columns, i, rt::ErrEOF());
      return false;
    }
    if (!SkipRowValueTypeOption(c)) {
      log::Debugf("!!!!! procResult stream=%d ROWS %d %d type%d ERR:%v", stream, flags, columns, i,
                  readRowValueTypeOption(c));
      return false;
    }
  }
  return true;
}

// The parsers of each kind below fill r from the body after the kind; false
// when the result gives no value.
// The error a failed Cursor::IntTo stands for, in log lines.
rt::Error intErr(bool read) { return read ? rt::Error() : rt::ErrEOF(); }

bool procResultRows(dtResult& r, std::span<const uint8_t> body, uint16_t stream) {
  Cursor c(body);
  int32_t flags = 0;
  const bool flagsRead = c.IntTo(flags);
  if (!flagsRead || flags > kRowsMaxFlags) {
    log::Debugf("!!!!! procResult stream=%d ROWS %d ERR:%v", stream, flags, intErr(flagsRead));
    return false;
  }
  const bool noMetadata = (flags & kRowsNoMetadata) != 0;
  const bool globalTableSpec = (flags & kRowsGlobalTableSpec) != 0 && !noMetadata;
  const bool hasMorePages = (flags & kRowsHasMorePages) != 0;

  int32_t columns = 0;
  const bool columnsRead = c.IntTo(columns);
  if (!columnsRead || columns <= 0) {
    log::Debugf("!!!!! procResult stream=%d ROWS %d %d ERR:%v", stream, flags, columns, intErr(columnsRead));
    return false;
  }
  if (hasMorePages) {
    if (auto paging = c.BytesValue(); !paging) {
      log::Debugf("!!!!! procResult stream=%d ROWS %d %d hasMorePages ERR:%v", stream, flags, columns, paging.err());
      return true;
    }
  }
  if (globalTableSpec) {
    std::string_view ks;
    std::string_view table;
    if (!c.StringTo(ks)) {
      log::Debugf("!!!!! procResult stream=%d ROWS %d %d globalTableSpec1 ERR:%v", stream, flags, columns,
                  rt::ErrEOF());
      return true;
    }
    if (!c.StringTo(table)) {
      log::Debugf("!!!!! procResult stream=%d ROWS %d %d globalTableSpec2 ERR:%v", stream, flags, columns,
                  rt::ErrEOF());
      return true;
    }
    r.db = ks;
  }
  if (!noMetadata && !skipColumnSpecs(c, flags, columns, globalTableSpec, stream)) return true;
  int32_t rows = 0;
  const bool rowsRead = c.IntTo(rows);
  if (!rowsRead || rows < 0) {
    log::Debugf("!!!!! procResult stream=%d ROWS %d %d rowsCount=%d ERR:%v", stream, flags, columns, rows,
                intErr(rowsRead));
    return true;
  }
  r.rowCount = static_cast<uint64_t>(rows);
  return true;
}

bool procResultSetKeyspace(dtResult& r, std::span<const uint8_t> body, uint16_t stream) {
  Cursor c(body);
  auto [ks, err] = c.String();
  if (err) {
    log::Debugf("!!!!! procResult stream=%d USE ERR:%v", stream, err);
    return false;
  }
  if (c.remaining() != 0) {
    log::Debugf("!!!!! procResult stream=%d USE ERR:%v", stream, errInvalidPayload());
    return false;
  }
  if (log::Enabled(log::DEBUG)) log::Debugln("!!!!! USE keyspace", gofmt::EscapeShort(ks));
  r.db = ks;
  return true;
}

// Always read in the protocol v4 layout (with the partition-key indexes).
bool procResultPrepared(dtResult& r, std::span<const uint8_t> body, uint16_t stream) {
  Cursor c(body);
  auto [id, idErr] = c.String();
  if (idErr || id.empty()) {
    // A failed read leaves the id empty too; the line shows no error either way.
    log::Debugf("!!!!! procResult stream=%d PREPARE ERR:%v", stream, id.empty() ? rt::Error() : idErr);
    return false;
  }
  r.prepareID = id;
  auto [flags, flagsErr] = c.Int();
  if (flagsErr) {
    log::Debugf("!!!!! procResult stream=%d PREPARE %d ERR:%v", stream, flags, flagsErr);
    return false;
  }
  auto [columns, columnsErr] = c.Int();
  if (columnsErr || columns < 0) {
    log::Debugf("!!!!! procResult stream=%d PREPARE %d %d ERR:%v", stream, flags, columns, columnsErr);
    return false;
  }
  auto [pkCount, pkErr] = c.Int();
  if (pkErr || pkCount < 0) {
    log::Debugf("!!!!! procResult stream=%d PREPARE %d %d %d ERR:%v", stream, flags, columns, pkCount, pkErr);
    return false;
  }
  for (int32_t i = 0; i < pkCount; ++i) {
    if (auto ix = c.Short(); !ix) {
      log::Debugf("!!!!! procResult stream=%d PREPARE %d %d %d/%d ERR:%v", stream, flags, columns, i, pkCount,
                  ix.err());
      return true;
    }
  }
  if ((flags & kPreparedGlobalTableSpec) != 0) {
    auto ks = c.String();
    if (!ks) {
      log::Debugf("!!!!! procResult stream=%d PREPARE %d globalTableSpec1 ERR:%v", stream, flags, ks.err());
      return true;
    }
    if (auto table = c.String(); !table) {
      log::Debugf("!!!!! procResult stream=%d PREPARE %d globalTableSpec2 ERR:%v", stream, flags, table.err());
      return true;
    }
    r.db = *ks;
  }
  return true;
}

}  // namespace

std::string_view String(resultType k) {
  switch (k) {
    case resultType::Void: return "Void";
    case resultType::Rows: return "Rows";
    case resultType::Set_keyspace: return "Set_keyspace";
    case resultType::Prepared: return "Prepared";
    case resultType::Schema_change: return "Schema_change";
  }
  return "unknown";
}

// Skips one column type option (native protocol v4 section 4.2.5.2). Nested
// options are counted rather than recursed into, so any nesting that fits in a
// body is skipped without growing the stack. On failure the cursor stays
// where it was and *unsupported holds the type id that stopped the walk, or
// is left alone when the body ended first.
bool SkipRowValueTypeOption(Cursor& c, uint16_t* unsupported) {
  Cursor at = c;
  uint64_t toRead = 1;
  std::string_view cls;
  while (toRead > 0) {
    --toRead;
    uint16_t id = 0;
    if (!at.ShortTo(id)) return false;
    switch (id) {
      case 0x0000:  // custom: [string] class name
        if (!at.StringTo(cls)) return false;
        break;
      case 0x0020:  // list
      case 0x0022:  // set
        toRead += 1;
        break;
      case 0x0021:  // map
        toRead += 2;
        break;
      case 0x0031: {  // tuple: [short] n, then n options
        uint16_t n = 0;
        if (!at.ShortTo(n)) return false;
        toRead += n;
        break;
      }
      default:
        if ((id >= 0x0001 && id <= 0x0009) || (id >= 0x000B && id <= 0x0014)) break;
        if (unsupported != nullptr) *unsupported = id;
        return false;
    }
  }
  c = at;
  return true;
}

rt::Error readRowValueTypeOption(Cursor& c) {
  uint16_t unsupported = 0;  // 0 is custom, which is never unsupported
  if (SkipRowValueTypeOption(c, &unsupported)) return {};
  return unsupported != 0 ? rt::Errorf("unsupported colType %x", unsupported) : rt::ErrEOF();
}

rspValue procResult(const cassaFrame& frame) {
  Cursor c(frame.body);
  int32_t kind = 0;
  const bool kindRead = c.IntTo(kind);
  if (!kindRead || kind < 1 || kind > 5) {
    log::Debugf("!!!!! procResult stream=%d %d ERR:%v", frame.stream, kind, intErr(kindRead));
    return {};
  }
  rspValue v(std::in_place_type<dtResult>);
  dtResult& r = std::get<dtResult>(v);
  r.ts = frame.ts;
  r.warnings = frame.warnings;
  r.kind = static_cast<resultType>(kind);
  bool some = true;
  switch (r.kind) {
    case resultType::Rows: some = procResultRows(r, c.rest(), frame.stream); break;
    case resultType::Set_keyspace: some = procResultSetKeyspace(r, c.rest(), frame.stream); break;
    case resultType::Prepared: some = procResultPrepared(r, c.rest(), frame.stream); break;
    default: break;
  }
  if (!some) v.emplace<std::monostate>();
  return v;
}

rspValue procError(const cassaFrame& frame) {
  Cursor c(frame.body);
  auto [code, err] = c.Int();
  if (err || code < 0) {
    log::Debugf("!!!!! procError %d %d ERR:%v", frame.stream, code, err);
    return {};
  }
  if (auto msg = c.String(); !msg) {
    log::Debugf("!!!!! procError %d %d %d/%d ERR:%v", frame.stream, code, 0, c.remaining(), msg.err());
    return {};
  }
  return dtError{static_cast<uint64_t>(code), frame.ts};
}

gofmt::Arg TypeArg(const rspValue& v) {
  switch (v.index()) {
    case 1: return gofmt::Arg::Stringer("", "*cassa.dtResult");
    case 2: return gofmt::Arg::Stringer("", "*cassa.dtError");
    case 3: return gofmt::Arg::Stringer("", "*cassa.dtAuthSuccess");
    default: return gofmt::Arg::Nil();
  }
}

gofmt::Arg ValueArg(const rspValue& v) {
  using gofmt::Arg;
  using gofmt::ToArg;
  auto nanos = [](sniffer::CaptureTime t) {
    return static_cast<int64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count());
  };
  if (const auto* r = std::get_if<dtResult>(&v)) {
    return Arg::Struct("cassa.dtResult",
                       {{"ts", ToArg(nanos(r->ts))},
                        {"prepareID", Arg::Bytes(std::vector<uint8_t>(r->prepareID.begin(), r->prepareID.end()))},
                        {"db", ToArg(r->db)},
                        {"rowCount", ToArg(r->rowCount)},
                        {"warnings", ToArg(r->warnings)},
                        {"kind", ToArg(static_cast<uint8_t>(r->kind))}});
  }
  if (const auto* e = std::get_if<dtError>(&v)) {
    return Arg::Struct("cassa.dtError", {{"code", ToArg(e->code)}, {"ts", ToArg(nanos(e->ts))}});
  }
  if (const auto* a = std::get_if<dtAuthSuccess>(&v)) {
    return Arg::Struct("cassa.dtAuthSuccess", {{"ok", ToArg(a->ok)}});
  }
  return Arg::Nil();
}

}  // namespace qx::cassa

#!/usr/bin/env python3
"""A small scripted CQL server (native protocol v4) for the live capture test.

It speaks just enough of the protocol for a real driver to connect and run the
script of tests/live/cql_client.py: OPTIONS, STARTUP with a password login,
REGISTER, the driver's system.local/system.peers look-ups, and a fixed set of
statements with fixed answers. It is a test tool, not a database.

Usage: cql_server.py USER PASSWORD
Listens on 127.0.0.1 at a free port, prints the port on one line, and serves
until standard input closes.
"""
import hashlib
import re
import socket
import socketserver
import struct
import sys
import threading
import time
import uuid

# Opcodes.
ERROR, STARTUP, READY, AUTHENTICATE, OPTIONS, SUPPORTED = 0x00, 0x01, 0x02, 0x03, 0x05, 0x06
QUERY, RESULT, PREPARE, EXECUTE, REGISTER = 0x07, 0x08, 0x09, 0x0A, 0x0B
AUTH_RESPONSE, AUTH_SUCCESS = 0x0F, 0x10

# Type option ids.
T_INT, T_UUID, T_VARCHAR, T_INET = 0x0009, 0x000C, 0x000D, 0x0010

# Error codes.
E_PROTOCOL, E_BAD_CREDENTIALS, E_SYNTAX, E_INVALID = 0x000A, 0x0100, 0x2000, 0x2200

AUTHENTICATOR = "org.apache.cassandra.auth.PasswordAuthenticator"
HOST_ID = uuid.UUID("6a3c1b52-7d0e-4f61-9a4b-2f1d8c0e5b73")
SCHEMA_VERSION = uuid.UUID("0f4e2d1c-3b5a-4978-8e6d-5c4b3a291807")

# The rows the prepared look-up by name returns, by the bound name.
PEOPLE_BY_NAME = {"alice": [(1, "alice"), (5, "alice"), (9, "alice")], "carol": [(3, "carol"), (4, "carol")]}


# ---- primitive values --------------------------------------------------------------

def short(v):
    return struct.pack(">H", v)


def int32(v):
    return struct.pack(">i", v)


def string(s):
    b = s.encode()
    return short(len(b)) + b


def string_list(items):
    return short(len(items)) + b"".join(string(s) for s in items)


def value(b):
    return int32(-1) if b is None else int32(len(b)) + b


def encode(kind, v):
    if v is None:
        return None
    if kind == T_INT:
        return int32(v)
    if kind == T_UUID:
        return v.bytes
    if kind == T_INET:
        return socket.inet_aton(v)
    return v.encode()


class Reader:
    def __init__(self, body):
        self.b, self.i = body, 0

    def take(self, n):
        if n < 0 or self.i + n > len(self.b):
            raise ValueError("body too short")
        out = self.b[self.i:self.i + n]
        self.i += n
        return out

    def byte(self):
        return self.take(1)[0]

    def short(self):
        return struct.unpack(">H", self.take(2))[0]

    def int32(self):
        return struct.unpack(">i", self.take(4))[0]

    def string(self):
        return self.take(self.short()).decode()

    def long_string(self):
        return self.take(self.int32()).decode()

    def short_bytes(self):
        return self.take(self.short())

    def value(self):
        n = self.int32()
        return None if n < 0 else self.take(n)

    def string_map(self):
        return {self.string(): self.string() for _ in range(self.short())}


def query_parameters(r):
    """The values and the skip-metadata flag of a QUERY's or EXECUTE's parameters."""
    r.short()  # consistency
    flags = r.byte()
    values = []
    if flags & 0x01:
        for _ in range(r.short()):
            if flags & 0x40:
                r.string()
            values.append(r.value())
    return values, bool(flags & 0x02)


# ---- result bodies -------------------------------------------------------------------

def col_specs(columns):
    return b"".join(string(name) + short(kind) for name, kind in columns)


def rows(keyspace, table, columns, data, skip_metadata=False):
    if skip_metadata:
        meta = int32(0x0004) + int32(len(columns))
    else:
        meta = int32(0x0001) + int32(len(columns)) + string(keyspace) + string(table) + col_specs(columns)
    out = int32(2) + meta + int32(len(data))
    for row in data:
        out += b"".join(value(encode(kind, v)) for (_, kind), v in zip(columns, row))
    return out


def void():
    return int32(1)


def set_keyspace(ks):
    return int32(3) + string(ks)


def prepared(stmt_id, keyspace, table, bound, result):
    meta = int32(0x0001) + int32(len(bound)) + int32(0) + string(keyspace) + string(table) + col_specs(bound)
    result_meta = int32(0x0001) + int32(len(result)) + string(keyspace) + string(table) + col_specs(result)
    return int32(4) + short(len(stmt_id)) + stmt_id + meta + result_meta


def error(code, message):
    return ERROR, int32(code) + string(message)


LOCAL_COLUMNS = [("key", T_VARCHAR), ("cluster_name", T_VARCHAR), ("data_center", T_VARCHAR), ("rack", T_VARCHAR),
                 ("partitioner", T_VARCHAR), ("release_version", T_VARCHAR), ("schema_version", T_UUID),
                 ("host_id", T_UUID), ("rpc_address", T_INET)]
LOCAL_ROW = ("local", "live-test", "dc1", "rack1", "org.apache.cassandra.dht.Murmur3Partitioner", "4.0.11",
             SCHEMA_VERSION, HOST_ID, "127.0.0.1")
PEERS_COLUMNS = [("peer", T_INET), ("data_center", T_VARCHAR), ("rack", T_VARCHAR), ("rpc_address", T_INET),
                 ("release_version", T_VARCHAR), ("schema_version", T_UUID), ("host_id", T_UUID)]
USERS_COLUMNS = [("id", T_INT), ("name", T_VARCHAR)]

# The one statement that can be prepared, by its id.
BY_NAME_TEXT = "SELECT id, name FROM users WHERE name = ?"
BY_NAME_ID = hashlib.md5(BY_NAME_TEXT.encode()).digest()


def answer_query(text, skip_metadata, conn):
    """The answer to one QUERY text: (opcode, body)."""
    t = " ".join(text.split())
    if re.fullmatch(r"(?i)SELECT .* FROM system\.local( WHERE .*)?", t):
        return RESULT, rows("system", "local", LOCAL_COLUMNS, [LOCAL_ROW])
    if re.fullmatch(r"(?i)SELECT .* FROM system\.peers_v2( .*)?", t):
        return error(E_INVALID, "unconfigured table peers_v2")
    if re.fullmatch(r"(?i)SELECT .* FROM system\.peers( .*)?", t):
        return RESULT, rows("system", "peers", PEERS_COLUMNS, [])
    m = re.fullmatch(r'(?i)USE "?(\w+)"?', t)
    if m:
        conn.keyspace = m.group(1)
        return RESULT, set_keyspace(m.group(1))
    if t == "SELECT id, name FROM users WHERE id = 42":
        return RESULT, rows(conn.keyspace, "users", USERS_COLUMNS, [(42, "dave")], skip_metadata)
    if t.startswith("INSERT INTO users "):
        # A slower write, so that its measured latency stands out: 30 ms by
        # the wall clock, the clock the kernel stamps captured packets with
        # (a sleep counts on the monotonic clock, which a step of the wall
        # clock does not move).
        until = time.time() + 0.03
        while (left := until - time.time()) > 0:
            time.sleep(left)
        return RESULT, void()
    if t.startswith("SELEC "):
        return error(E_SYNTAX, "line 1:0 no viable alternative at input 'SELEC'")
    return error(E_INVALID, "statement not in the script: " + t)


class Connection(socketserver.BaseRequestHandler):
    def setup(self):
        self.keyspace = ""

    def log(self, line):
        # The transcript, on standard error, shown by the test when it fails.
        print("%s:%d %s" % (self.client_address + (line,)), file=sys.stderr, flush=True)

    def recv_exact(self, n):
        buf = b""
        while len(buf) < n:
            chunk = self.request.recv(n - len(buf))
            if not chunk:
                raise EOFError
            buf += chunk
        return buf

    def send(self, stream, opcode, body):
        self.request.sendall(struct.pack(">BBhBi", 0x84, 0, stream, opcode, len(body)) + body)

    def handle(self):
        try:
            while True:
                version, flags, stream, opcode, length = struct.unpack(">BBhBi", self.recv_exact(9))
                body = self.recv_exact(length)
                if version != 0x04 or flags & 0x01:
                    # Only uncompressed v4: a driver asking for more is told so and falls back.
                    self.send(stream, *error(E_PROTOCOL, "Invalid or unsupported protocol version (%d)" % version))
                    continue
                reply, out = self.answer(opcode, Reader(body))
                self.log("stream %d: request 0x%02x %r -> 0x%02x" % (stream, opcode, body[:80], reply))
                self.send(stream, reply, out)
        except (EOFError, ConnectionError):
            pass

    def answer(self, opcode, r):
        if opcode == OPTIONS:
            return SUPPORTED, short(2) + string("CQL_VERSION") + string_list(["3.4.5"]) + \
                string("COMPRESSION") + string_list([])
        if opcode == STARTUP:
            r.string_map()
            return AUTHENTICATE, string(AUTHENTICATOR)
        if opcode == AUTH_RESPONSE:
            token = r.value() or b""
            if token == b"\x00" + self.server.user + b"\x00" + self.server.password:
                return AUTH_SUCCESS, value(None)
            return error(E_BAD_CREDENTIALS, "Provided username and/or password are incorrect")
        if opcode == REGISTER:
            return READY, b""
        if opcode == QUERY:
            text = r.long_string()
            _, skip_metadata = query_parameters(r)
            return answer_query(text, skip_metadata, self)
        if opcode == PREPARE:
            text = " ".join(r.long_string().split())
            if text != BY_NAME_TEXT:
                return error(E_INVALID, "statement not in the script: " + text)
            return RESULT, prepared(BY_NAME_ID, "shop", "users", [("name", T_VARCHAR)], USERS_COLUMNS)
        if opcode == EXECUTE:
            stmt_id = r.short_bytes()
            if stmt_id != BY_NAME_ID:
                return ERROR, int32(0x2500) + string("unknown prepared statement") + short(len(stmt_id)) + stmt_id
            values, skip_metadata = query_parameters(r)
            name = values[0].decode() if values and values[0] is not None else ""
            return RESULT, rows("shop", "users", USERS_COLUMNS, PEOPLE_BY_NAME.get(name, []), skip_metadata)
        return error(E_PROTOCOL, "opcode %d not in the script" % opcode)


class Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    if len(sys.argv) != 3:
        sys.exit("usage: cql_server.py USER PASSWORD")
    server = Server(("127.0.0.1", 0), Connection)
    server.user, server.password = sys.argv[1].encode(), sys.argv[2].encode()
    threading.Thread(target=server.serve_forever, daemon=True).start()
    print(server.server_address[1], flush=True)
    sys.stdin.read()  # serves until the test closes our standard input
    server.shutdown()


if __name__ == "__main__":
    main()

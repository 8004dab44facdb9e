#!/usr/bin/env python3
"""The client side of the live capture test: the Debian python3-cassandra
driver logs in to tests/live/cql_server.py and runs a short script.

Usage: cql_client.py PORT USER PASSWORD
Prints one line per statement with what the driver got back (rows or the
error code), and exits 0 when every answer was the one the script expects.
"""
import sys

from cassandra import ProtocolVersion
from cassandra.auth import PlainTextAuthProvider
from cassandra.cluster import EXEC_PROFILE_DEFAULT, Cluster, ExecutionProfile
from cassandra.policies import WhiteListRoundRobinPolicy
from cassandra.protocol import SyntaxException


def main():
    port, user, password = int(sys.argv[1]), sys.argv[2], sys.argv[3]
    profile = ExecutionProfile(load_balancing_policy=WhiteListRoundRobinPolicy(["127.0.0.1"]), request_timeout=10)
    cluster = Cluster(["127.0.0.1"], port=port, protocol_version=ProtocolVersion.V4,
                      auth_provider=PlainTextAuthProvider(username=user, password=password),
                      execution_profiles={EXEC_PROFILE_DEFAULT: profile},
                      schema_metadata_enabled=False, token_metadata_enabled=False,
                      compression=False, connect_timeout=10, control_connection_timeout=10)
    session = cluster.connect()
    failures = 0

    def check(what, got, want):
        nonlocal failures
        print("%s: %s" % (what, got), flush=True)
        if got != want:
            print("  expected %s" % (want,), flush=True)
            failures += 1

    session.execute("USE shop")
    check("use", session.keyspace, "shop")
    check("select by id", [tuple(r) for r in session.execute("SELECT id, name FROM users WHERE id = 42")],
          [(42, "dave")])
    check("insert", list(session.execute("INSERT INTO users (id, name) VALUES (7, 'bob')")), [])
    by_name = session.prepare("SELECT id, name FROM users WHERE name = ?")
    check("execute alice", len(list(session.execute(by_name, ["alice"]))), 3)
    check("execute carol", len(list(session.execute(by_name, ["carol"]))), 2)
    try:
        session.execute("SELEC name FROM users")
        check("syntax error", "no error", "0x2000")
    except SyntaxException as e:
        check("syntax error", "0x%04x" % e.code, "0x2000")
    cluster.shutdown()
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()

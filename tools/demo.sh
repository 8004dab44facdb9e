#!/usr/bin/env bash
# Runs the agent, as shipped and not in dry-run, over a capture kept in the
# repository (a real Cassandra client talking to three local servers: plain
# QUERYs, PREPARE/EXECUTE, batches and errors), with stand-ins for all its
# peers on this host, and shows what reached each of them. Needs nothing but
# the build: no network beyond loopback, no root.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${QX_BUILD_DIR:-./build}
capture=tests/data/cqltrace-v3-simple.pcap
for f in "$build/agents/qx-cassa-query/qx-cassa-query" "$build/tools/qx-demo-peers" "$capture"; do
  if [ ! -e "$f" ]; then
    echo "demo: $f is missing (./dev demo builds it)" >&2
    exit 1
  fi
done
echo "qx-cassa-query reads a recorded Cassandra session: $capture"
echo "(a client of three servers, recorded by the cqltrace project; see tests/data/README.md)"
echo "and reports to local stand-ins of its peers."
exec "$build/tools/qx-demo-peers" "$build/agents/qx-cassa-query/qx-cassa-query" "$capture" \
  127.0.0.1:9042,127.0.0.2:9042,127.0.0.3:9042

#!/usr/bin/env bash
# Runs the agent over a small capture made on the spot (two client
# connections, plain and LZ4-compressed), without touching the network:
# --dry-run keeps everything on this host and the capture file replaces a
# live device. Shows the agent's own log lines and every query event it built.
set -euo pipefail
cd "$(dirname "$0")/.."
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
${QX_BUILD_DIR:-./build}/tools/qx-demo-capture "$work/demo.pcap"
echo "== qx-cassa-query over a capture of two Cassandra client connections"
${QX_BUILD_DIR:-./build}/agents/qx-cassa-query/qx-cassa-query \
  --dump-file="$work/demo.pcap" --binding=127.0.0.1:9042 \
  --api-token=demo --host-id=1 --dry-run --fetch-config=false \
  --log-type=stderr --log-level=6 --lock-dir="$work" 2>&1 |
  grep -E '\[INFO\]|new evt' |
  sed -E 's/^.*\[DEBUG\] pid\[[0-9]+\] DELETING STREAM [0-9]+ from [a-zA-Z]+; new evt: /  query event: /'

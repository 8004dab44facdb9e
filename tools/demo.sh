#!/usr/bin/env bash
# Runs the agent over the capture bundled with the repository.
set -euo pipefail
cd "$(dirname "$0")/.."
./build/agents/qx-cassa-query/qx-cassa-query --version

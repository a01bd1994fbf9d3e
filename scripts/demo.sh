#!/usr/bin/env bash
# The end-to-end demo; see the README.
set -euo pipefail
echo "demo: the reference host is not built yet" >&2
exit 1

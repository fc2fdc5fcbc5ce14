#!/usr/bin/env bash
# `./make TARGET` works on a machine that has no make yet: it installs make and
# the rest of what the build needs (tools/install-deps.sh; a quick no-op when
# all is there), then hands over to make with the same arguments.
set -euo pipefail
cd "$(dirname "$0")"
bash tools/install-deps.sh
exec make "$@"

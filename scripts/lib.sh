# Shared settings for the project's scripts. Source it: . scripts/lib.sh
ORVANE_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
export ORVANE_ROOT
# The reference service's loopback port for `make run` and the tests; the UI is
# built against it (CAD_ORIGIN), so the host's security policy admits it.
export ORVANE_SERVICE_PORT="${ORVANE_SERVICE_PORT:-47180}"
export CAD_ORIGIN="${CAD_ORIGIN:-http://127.0.0.1:${ORVANE_SERVICE_PORT}}"
export ORVANE_BUILD="${ORVANE_ROOT}/build"
export CHROMIUM_PATH="${CHROMIUM_PATH:-/usr/bin/chromium}"
# Chromium and Qt WebEngine refuse their sandbox as root.
if [ "$(id -u)" -eq 0 ]; then export ORVANE_AS_ROOT=1; fi

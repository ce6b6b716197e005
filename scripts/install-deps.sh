#!/usr/bin/env bash
# Installs the Debian packages that are missing, only those:
#   scripts/install-deps.sh demo   what the four products need to build (make demo): no browser, no
#                                  database server, no test or benchmark libraries
#   scripts/install-deps.sh [all]  everything the build and its tests need (make test): adds clang and the
#                                  sanitizer runtime (CI), GoogleTest and Google Benchmark, PostgreSQL (the
#                                  tests start their own server), chromium (the dashboard's browser test),
#                                  systemd (systemd-analyze verify of the station's unit) and prometheus
#                                  (its promtool checks the dashboard's metrics text)
# Runs apt-get directly as root, through sudo otherwise.
set -euo pipefail

demo_packages=(cmake ninja-build g++ pkg-config make ccache
               nettle-dev zlib1g-dev libudev-dev
               libcli11-dev nlohmann-json3-dev libcpp-httplib-dev libsqlite3-dev libpq-dev)
test_packages=(clang libclang-rt-14-dev libgtest-dev libgmock-dev libbenchmark-dev
               postgresql chromium fonts-dejavu-core systemd prometheus)

case "${1:-all}" in
  demo) packages=("${demo_packages[@]}") ;;
  all) packages=("${demo_packages[@]}" "${test_packages[@]}") ;;
  *) echo "usage: $0 [demo|all]" >&2; exit 2 ;;
esac

. "$(dirname "$0")/apt-missing.sh"
missing_packages "${packages[@]}"
[ ${#missing[@]} -eq 0 ] && exit 0

# The tests start their own PostgreSQL server in a temporary folder; the package's system-wide cluster
# (created and started by its installation otherwise) is not wanted.
if [[ " ${missing[*]} " == *" postgresql "* ]] && [ ! -e /etc/postgresql-common/createcluster.d/qxflash.conf ]; then
  "${as_root[@]}" mkdir -p /etc/postgresql-common/createcluster.d
  echo "create_main_cluster = false" | "${as_root[@]}" tee /etc/postgresql-common/createcluster.d/qxflash.conf >/dev/null
fi
apt_install "${missing[@]}"

#!/usr/bin/env bash
# Installs the Debian packages the build and its tests need (chromium: the dashboard's browser test;
# prometheus: its promtool checks the dashboard's metrics text),
# only those that are missing. Runs apt-get directly as root, through sudo otherwise.
set -euo pipefail

packages=(cmake ninja-build g++ clang libclang-rt-14-dev pkg-config make ccache
          libgtest-dev libgmock-dev libbenchmark-dev nettle-dev zlib1g-dev libudev-dev
          libcli11-dev nlohmann-json3-dev libcpp-httplib-dev libsqlite3-dev libpq-dev postgresql
          chromium fonts-dejavu-core prometheus)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "Installing missing packages: ${missing[*]}"
if [ "$(id -u)" -eq 0 ]; then
  as_root=()
else
  as_root=(sudo)
fi
apt=("${as_root[@]}" apt-get)
export DEBIAN_FRONTEND=noninteractive
# The tests start their own PostgreSQL server in a temporary folder; the package's system-wide cluster
# (created and started by its installation otherwise) is not wanted.
if [[ " ${missing[*]} " == *" postgresql "* ]] && [ ! -e /etc/postgresql-common/createcluster.d/qxflash.conf ]; then
  "${as_root[@]}" mkdir -p /etc/postgresql-common/createcluster.d
  echo "create_main_cluster = false" | "${as_root[@]}" tee /etc/postgresql-common/createcluster.d/qxflash.conf >/dev/null
fi
"${apt[@]}" update -qq
"${apt[@]}" install -y -qq --no-install-recommends "${missing[@]}"

# Sourced by the install scripts: which packages of a list are missing, and apt-get for those only, run
# directly as root and through sudo otherwise. Debian packages only.

# missing_packages PKG...: the packages of the list that are not installed, into the array `missing`.
missing_packages() {
  missing=()
  local p
  for p in "$@"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
      missing+=("$p")
    fi
  done
}

if [ "$(id -u)" -eq 0 ]; then
  as_root=()
else
  as_root=(sudo)
fi

# apt_install PKG...: the package lists brought up to date, then the packages, without recommended ones.
apt_install() {
  echo "Installing missing packages: $*"
  export DEBIAN_FRONTEND=noninteractive
  "${as_root[@]}" apt-get update -qq
  "${as_root[@]}" apt-get install -y -qq --no-install-recommends "$@"
}

# shellcheck shell=bash
# Sourced by scripts/run and scripts/test: installs the Debian packages the relay and its
# tests need, only those that are missing.

DUDAZUR_PACKAGES=(
  g++ cmake ninja-build pkg-config
  qt6-base-dev fonts-nanum libqt6svg6 qt6-translations-l10n
  libmariadb-dev libsystemd-dev mariadb-server mariadb-client
  libxcb1-dev xvfb xauth openbox trayer x11-utils dbus-daemon
  libgtest-dev libgmock-dev libbenchmark-dev
  clang libclang-rt-14-dev iproute2 procps shellcheck
  python3-pymodbus python3-serial-asyncio
  prometheus prometheus-node-exporter
)

# Packages whose programs only the tests run, each on a loopback address of its own:
# the services Debian starts with them would listen on every address of the machine.
declare -A DUDAZUR_TEST_SERVICES=(
  [prometheus]=prometheus.service
  [prometheus-node-exporter]=prometheus-node-exporter.service
)

ensure_deps() {
  local missing=()
  local p
  for p in "${DUDAZUR_PACKAGES[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
      missing+=("$p")
    fi
  done
  if ((${#missing[@]})); then
    echo "Installing: ${missing[*]}"
    local sudo=""
    [ "$(id -u)" -eq 0 ] || sudo="sudo"
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
    local units=()
    for p in "${missing[@]}"; do
      [ -n "${DUDAZUR_TEST_SERVICES[$p]:-}" ] && units+=("${DUDAZUR_TEST_SERVICES[$p]}")
    done
    if ((${#units[@]})) && [ -d /run/systemd/system ]; then
      echo "Stopping and disabling ${units[*]}: the tests start these programs themselves"
      $sudo systemctl disable --now "${units[@]}" || true
    fi
  fi
}

# Configures and builds one build folder: build_tree DIR [cmake options...]
build_tree() {
  local dir=$1
  shift
  # A compiler cache, where the machine has one, makes rebuilds of other folders cheap.
  local launcher=()
  if command -v ccache >/dev/null; then
    launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
  fi
  cmake -S . -B "$dir" -G Ninja "${launcher[@]}" "$@" >/dev/null
  cmake --build "$dir" -j"$(nproc)"
}

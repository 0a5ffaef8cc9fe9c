# A sandbox agent tree for the package benchmarks, sourced by their scripts:
#
#   source bench/package/sandbox.sh
#   sandbox_create BUILD_DIR [PROGRAM_CONFIG_JSON]   # sets sandbox, agent, prog_dir
#   sandbox_package NAME CONTENT_DIR                 # zips a folder into the downloads
#   sandbox_run                                      # runs the program; sets rusage
#
# The tree holds the stand-in agent core's database and files, a SysV script that plays the
# platform service and the program's configuration with short service pauses. The sandbox goes
# at exit unless KEEP is set.

sandbox_build() {
  local build=$1 repo
  repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
  if [[ ! -x $build/src/main/platform-kestrane || ! -x $build/tools/agent-core-sim/agent-core-sim ]]; then
    [[ -f $build/build.ninja ]] || cmake -S "$repo" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
    cmake --build "$build" --target platform-kestrane agent-core-sim
  fi
}

sandbox_cleanup() {
  [[ -n ${listener_pid:-} ]] && kill "$listener_pid" 2>/dev/null || true
  "$sandbox/init.d/Ovandrelith" stop >/dev/null 2>&1 || true
  rm -rf "$sandbox"
}

sandbox_create() {
  local build=$1 config=${2:-'{"ServiceOpPauseTimeSeconds": 1}'}
  sandbox_build "$build"
  sim=$build/tools/agent-core-sim/agent-core-sim
  sandbox=$(mktemp -d /tmp/ovandrelith-bench.XXXXXX)
  listener_pid=
  [[ -n ${KEEP:-} ]] || trap sandbox_cleanup EXIT
  agent=$sandbox/Ovandrelith
  prog_dir=$agent/kestrane
  "$sim" init "$sandbox" >/dev/null
  cp "$build/src/main/platform-kestrane" "$prog_dir/platform-kestrane"
  echo "$config" >"$prog_dir/platform_kestrane_cfg.json"
  mkdir -p "$sandbox/init.d" "$sandbox/run" "$agent/downloads"
  cat >"$sandbox/init.d/Ovandrelith" <<SH
#!/bin/sh
PIDFILE='$sandbox/run/Ovandrelith.pid'
running() { [ -f "\$PIDFILE" ] && kill -0 "\$(cat "\$PIDFILE")" 2>/dev/null; }
case "\$1" in
  start) running || { nohup sleep 86400 >/dev/null 2>&1 & echo \$! >"\$PIDFILE"; }; exit 0 ;;
  stop) running && kill "\$(cat "\$PIDFILE")"; rm -f "\$PIDFILE"; exit 0 ;;
  status) running && exit 0; exit 3 ;;
esac
SH
  chmod 755 "$sandbox/init.d/Ovandrelith"
  "$sandbox/init.d/Ovandrelith" start
}

# Stored, not compressed: both sides then extract the same bytes.
sandbox_package() {
  (cd "$2" && zip -qr -0 "$agent/downloads/$1.zip" .)
  echo "name=$1,zip=$agent/downloads/$1.zip,type=tool"
}

# Runs the program once as the agent core does, with a stand-in agent core answering the done
# message. rusage: the program's peak resident memory in KB, user and system CPU seconds, wall
# seconds (its own and its children's, as wait4 reports them).
sandbox_run() {
  local socket=$sandbox/installerpipe
  rm -f "$socket"
  "$sim" listen --socket "$socket" --count 1 --timeout 600 >/dev/null 2>&1 &
  listener_pid=$!
  for _ in $(seq 100); do [[ -S $socket ]] && break; sleep 0.1; done
  sync
  (cd "$prog_dir" && KESTRANE_SERVICE_MANAGER=sysv KESTRANE_INIT_DIR="$sandbox/init.d" KESTRANE_AGENT_CORE_PIPE="$socket" \
    /usr/bin/time -f '%M %U %S %e' -o "$sandbox/rusage" ./platform-kestrane "" "" bench-endpoint Ovandrelith >/dev/null)
  # The done message came before the program ended; a listener still waiting got none.
  kill "$listener_pid" 2>/dev/null || true
  wait "$listener_pid" 2>/dev/null || true
  listener_pid=
  read -r rss_kb user_s sys_s wall_s <"$sandbox/rusage"
}

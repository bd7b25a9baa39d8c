# Sourced by scripts that run against the local stand-in back end (scripts/demo_backend.py).
#   start_stand_in WORK_DIR   starts it as a job of the calling shell, so that the caller's exit
#                             handler can stop it, and sets stand_in_pid and stand_in_port.
# It must not hold the caller's output open, or a pipe reading that output would wait for it
# forever; its port is the first line it prints.
start_stand_in() {
  python3 scripts/demo_backend.py >"$1/backend.out" 2>&1 </dev/null &
  stand_in_pid=$!
  until [ -s "$1/backend.out" ]; do
    kill -0 "$stand_in_pid" 2>/dev/null || { echo "the stand-in back end did not start" >&2; exit 1; }
    sleep 0.05
  done
  read -r stand_in_port <"$1/backend.out"
}

#!/usr/bin/env bash
# The card service's speed on loopback, against references measured in the same run with wrk:
#   bench/server_bench.sh [build] [seconds per run, default 5]
# 1. GET /v1/me with keep-alive, 50 connections: tavrin-server (SQLite, then PostgreSQL) against
#    nginx serving a static JSON file; prints requests/s and the ratio (goal: at least 0.3).
# 2. POST /v1/generate, 50 concurrent learners each pausing PACE_MS (default 50) between calls:
#    tavrin-server in front of a stand-in model (nginx answering every chat request with a fixed
#    reply) against the stand-in alone; prints the 99th percentiles and the difference, the latency
#    the service adds (goal: under 5 ms).
# Needs wrk, nginx and PostgreSQL 15's server binaries (scripts/setup.sh installs them); as root,
# the PostgreSQL run uses a private cluster run as the postgres user.
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(realpath "${1:-build}")
secs=${2:-5}
server=$build/server/tavrin-server
[ -x "$server" ] || { echo "server_bench: build tavrin-server first (ninja -C $build tavrin-server)" >&2; exit 2; }
for tool in wrk nginx; do
  command -v "$tool" >/dev/null || [ -x "/usr/sbin/$tool" ] || { echo "server_bench: $tool is missing" >&2; exit 2; }
done
PG_BIN=/usr/lib/postgresql/15/bin

work=$(mktemp -d /tmp/tavrin-server-bench.XXXXXX)
chmod 755 "$work"
pids=()
pg_started=""
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; wait "$p" 2>/dev/null || true; done
  if [ -n "$pg_started" ]; then runuser -u postgres -- "$PG_BIN/pg_ctl" -D "$work/pg/data" -m immediate -w stop >/dev/null 2>&1 || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_port() { for _ in $(seq 1 500); do (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0; sleep 0.02; done; echo "nothing listens on $1" >&2; exit 1; }

# nginx: the static JSON reference and the stand-in model, one worker per core.
ngx_port=$(free_port)
mkdir -p "$work/nginx/www"
echo '{"name": "Bench", "allowance": 1000000000, "remaining": 1000000000}' > "$work/nginx/www/me.json"
reply='{"id": "c1", "model": "stand-in", "choices": [{"index": 0, "finish_reason": "stop", "message": {"role": "assistant", "content": "{\"cards\": [{\"kind\": \"basic\", \"section_title\": \"S\", \"text\": \"Q?\", \"answer\": \"A\", \"extra\": \"\", \"tags\": [], \"confidence\": 0.9}], \"source_summary\": \"s\", \"hint_addressed\": true, \"figures\": []}"}}], "usage": {"prompt_tokens": 10, "completion_tokens": 5}}'
cat > "$work/nginx/nginx.conf" <<EOF
worker_processes auto;
user root;
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $work/nginx/body;
  keepalive_requests 1000000;
  server {
    listen 127.0.0.1:$ngx_port;
    root $work/nginx/www;
    location = /me.json { default_type application/json; }
    location /v1/ { default_type application/json; return 200 '$(printf '%s' "$reply" | sed 's/\\/\\\\/g')'; }
    location /api/ { return 404; }
  }
}
EOF
nginx -c "$work/nginx/nginx.conf" -p "$work/nginx" &
pids+=("$!")
wait_port "$ngx_port"

body='{"text": "Acute kidney injury: causes", "hint": "", "mode": "textbook", "depth": "standard", "tag_vocab": [], "domain_notes": "", "kind": "capture", "source": {"app": "", "document": "", "page_index": null, "page_label": null, "url": "", "breadcrumb": ""}}'

# wrk scripts: the code goes into a private file, never onto a command line.
# Learners pace their calls: each waits PACE_MS after an answer before its next call, so that the
# latency measured is the service's own, not a queue of a machine driven past its limit.
PACE_MS=${PACE_MS:-50}
lua() {  # lua FILE METHOD [AUTH-CODE]
  {
    echo "wrk.method = \"$2\""
    [ "$2" = POST ] && echo "function delay() return $PACE_MS end"
    [ "$2" = POST ] && printf 'wrk.body = [[%s]]\nwrk.headers["Content-Type"] = "application/json"\n' "$body"
    [ -n "${3:-}" ] && echo "wrk.headers[\"Authorization\"] = \"Bearer $3\""
  } > "$1"
  chmod 600 "$1"
}
rps() { sed -n 's/^Requests\/sec: *\([0-9.]*\).*/\1/p' "$1"; }
p99_ms() {  # wrk's 99% line in milliseconds
  awk '$1 == "99%" { v = $2; if (v ~ /us$/) { sub(/us$/, "", v); v /= 1000 } else if (v ~ /ms$/) { sub(/ms$/, "", v) } else if (v ~ /s$/) { sub(/s$/, "", v); v *= 1000 } print v }' "$1"
}
run_wrk() {  # run_wrk OUT URL LUA
  # A short run first, not measured: every server answers its first requests on each connection
  # cold (connections to its storage and to the model being opened), which a long-running
  # service does once.
  wrk -t2 -c50 -d2s -s "$3" "$2" > /dev/null
  wrk -t2 -c50 -d"${secs}s" --latency -s "$3" "$2" > "$1"
}

lua "$work/plain.lua" GET
run_wrk "$work/nginx-me.txt" "http://127.0.0.1:$ngx_port/me.json" "$work/plain.lua"
ref=$(rps "$work/nginx-me.txt")
lua "$work/standin.lua" POST
run_wrk "$work/standin.txt" "http://127.0.0.1:$ngx_port/v1/chat/completions" "$work/standin.lua"
standin_p99=$(p99_ms "$work/standin.txt")
printf '%-44s %10.0f req/s\n' "nginx, static JSON file" "$ref"
printf '%-44s %10s ms at p99\n' "stand-in model alone (POST, 50 learners)" "$standin_p99"

bench_store() {  # bench_store NAME DB
  local name=$1 db=$2 port code
  code=$("$server" codes add --name Bench --allowance 1000000000 --db "$db" 2>/dev/null)
  port=$(free_port)
  "$server" serve --listen "127.0.0.1:$port" --db "$db" --provider openai --model stand-in \
    --base-url "http://127.0.0.1:$ngx_port/v1" --rate 0 --max-in-flight 0 --threads 128 --no-access-log \
    > "$work/$name.log" 2>&1 &
  pids+=("$!")
  wait_port "$port"
  lua "$work/$name-me.lua" GET "$code"
  run_wrk "$work/$name-me.txt" "http://127.0.0.1:$port/v1/me" "$work/$name-me.lua"
  lua "$work/$name-gen.lua" POST "$code"
  run_wrk "$work/$name-gen.txt" "http://127.0.0.1:$port/v1/generate" "$work/$name-gen.lua"
  local got p99 errors
  got=$(rps "$work/$name-me.txt")
  p99=$(p99_ms "$work/$name-gen.txt")
  errors=$(grep -H 'Non-2xx' "$work/$name-me.txt" "$work/$name-gen.txt" | sed "s|$work/||" || true)
  printf '%-44s %10.0f req/s   ratio to nginx %.2f (goal >= 0.30)\n' "tavrin-server GET /v1/me, $name" "$got" \
    "$(echo "$got / $ref" | bc -l)"
  printf '%-44s %10s ms at p99, added %.2f ms (goal < 5)\n' "tavrin-server POST /v1/generate, $name" "$p99" \
    "$(echo "$p99 - $standin_p99" | bc -l)"
  [ -z "$errors" ] || echo "  !! $errors"
}

bench_store sqlite "$work/codes.db"

if [ -x "$PG_BIN/initdb" ] && [ "$(id -u)" = 0 ]; then
  mkdir -p "$work/pg" && chown postgres: "$work/pg"
  pg_port=$(free_port)
  runuser -u postgres -- "$PG_BIN/initdb" -D "$work/pg/data" -A trust -U postgres --no-sync >/dev/null
  runuser -u postgres -- "$PG_BIN/pg_ctl" -D "$work/pg/data" -l "$work/pg/log" -w start \
    -o "-k $work/pg -p $pg_port -c listen_addresses=''" >/dev/null
  pg_started=1
  bench_store postgresql "postgresql://postgres@/postgres?host=$work/pg&port=$pg_port"
else
  echo "*** PostgreSQL run skipped: needs root and $PG_BIN (scripts/setup.sh installs postgresql) ***"
fi

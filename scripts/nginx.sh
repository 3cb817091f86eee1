# Sourced by scripts that serve a directory with nginx on a free port of 127.0.0.1.
#   start_nginx ROOT DIR ACCESS_LOG   serves ROOT, keeps nginx's files in DIR, logs requests to
#                                     ACCESS_LOG ("off" for none); sets nginx_port and nginx_pid
#   stop_nginx                        ends it (safe to call when it never started)
nginx_pid=
nginx_port=

start_nginx() {
  local root=$1 dir=$2 access_log=$3
  nginx_port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  mkdir -p "$dir/tmp"
  cat >"$dir/nginx.conf" <<CONF
daemon off;
master_process off;
worker_processes 1;
error_log $dir/error.log;
pid $dir/nginx.pid;
events { worker_connections 256; }
http {
  access_log $access_log;
  sendfile on;
  tcp_nopush on;
  client_body_temp_path $dir/tmp/body;
  proxy_temp_path $dir/tmp/proxy;
  default_type application/octet-stream;
  server {
    listen 127.0.0.1:$nginx_port;
    root $root;
  }
}
CONF
  /usr/sbin/nginx -p "$dir" -e "$dir/error.log" -c "$dir/nginx.conf" &
  nginx_pid=$!
  for _ in $(seq 100); do
    curl -s -o /dev/null "http://127.0.0.1:$nginx_port/" && return 0
    sleep 0.1
  done
  echo "nginx did not start; see $dir/error.log" >&2
  return 1
}

stop_nginx() {
  if [ -n "$nginx_pid" ]; then
    kill "$nginx_pid" 2>/dev/null || true
    wait "$nginx_pid" 2>/dev/null || true
    nginx_pid=
  fi
}

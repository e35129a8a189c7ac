# Shared by the demo and the benchmarks (sourced, not run): a throwaway CA trusted only
# inside the current private mount namespace, and our HTTPS feed server on 127.0.0.1.
# Expects $bin (the build's bin directory) and $work (a private scratch directory).

# Re-executes the calling script inside a private mount namespace unless it is in one.
enter_private_namespace() {
  [ "${LW_IN_PRIVATE_NAMESPACE:-}" = 1 ] && return 0
  export LW_IN_PRIVATE_NAMESPACE=1
  if [ "$(id -u)" -eq 0 ]; then
    exec unshare --mount --propagation private bash "$@"
  else
    exec unshare --mount --propagation private --user --map-root-user bash "$@"
  fi
}

# Makes $work/ca/{ca,server,server-key}.pem and trusts only that CA in this namespace.
trust_only_throwaway_ca() {
  mkdir -p -m 0700 "$work/ca"
  "$bin/make-test-ca" "$work/ca"
  mount -t tmpfs -o mode=0755 tmpfs /etc/ssl/certs
  cp "$work/ca/ca.pem" /etc/ssl/certs/ca-certificates.crt
}

# start_feed_server ROOT: serves ROOT; sets server_pid and base (https://127.0.0.1:PORT).
start_feed_server() {
  rm -f "$work/port"
  "$bin/feed-server" --root "$1" --cert "$work/ca/server.pem" --key "$work/ca/server-key.pem" \
    --port-file "$work/port" 2>"$work/server.log" &
  server_pid=$!
  for _ in $(seq 200); do [ -s "$work/port" ] && break; sleep 0.05; done
  if [ ! -s "$work/port" ]; then
    echo "the feed server did not start:" >&2
    cat "$work/server.log" >&2
    return 1
  fi
  base="https://127.0.0.1:$(cat "$work/port")"
}

stop_feed_server() {
  if [ -n "${server_pid:-}" ]; then
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
    server_pid=
  fi
}

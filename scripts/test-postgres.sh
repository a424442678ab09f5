#!/usr/bin/env bash
# Sourced by test.sh: starts two throwaway PostgreSQL servers for the database connector tests, one with TLS
# (a certificate for localhost and 127.0.0.1 from a test CA made here) and one without, both on 127.0.0.1 at
# free ports with their Unix sockets in a temporary folder, scram-sha-256 on TCP and a role whose password
# has spaces around it. The tests find them through BRELIN_TEST_PG_*; stop_test_postgres stops both. The
# server refuses to run as root, so under root it runs as the package's postgres user.

start_test_postgres() {
  local bin
  bin=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -n 1)
  if [ -z "$bin" ] || [ ! -x "$bin/initdb" ]; then
    echo "test.sh: no PostgreSQL server installed; the PostgreSQL tests will not find one" >&2
    return 1
  fi
  local as=()
  if [ "$(id -u)" -eq 0 ]; then as=(runuser -u postgres --); fi
  BRELIN_PG_BIN=$bin
  BRELIN_PG_AS=("${as[@]}")
  BRELIN_PG_DIR=$(mktemp -d /tmp/brelin-pg.XXXXXX)
  chmod 755 "$BRELIN_PG_DIR"
  local dir=$BRELIN_PG_DIR
  (
    cd "$dir"
    openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.crt -days 2 -subj "/CN=Brelin test CA" 2>/dev/null
    openssl req -x509 -newkey rsa:2048 -nodes -keyout other-ca.key -out other-ca.crt -days 2 -subj "/CN=Other CA" 2>/dev/null
    openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr -subj "/CN=localhost" 2>/dev/null
    printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\n' > san.ext
    openssl x509 -req -in server.csr -CA ca.crt -CAkey ca.key -CAcreateserial -out server.crt -days 2 \
      -extfile san.ext 2>/dev/null
    chmod 600 server.key
  ) || { echo "test.sh: could not make the PostgreSQL test certificates" >&2; return 1; }
  [ "$(id -u)" -eq 0 ] && chown -R postgres: "$dir"
  local port
  for name in tls plain; do
    port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
    "${as[@]}" "$bin/initdb" -D "$dir/$name" -U postgres -E UTF8 --locale=C --auth-local=trust \
      --auth-host=scram-sha-256 >"$dir/$name-initdb.log" 2>&1 || { cat "$dir/$name-initdb.log" >&2; return 1; }
    {
      echo "listen_addresses = '127.0.0.1'"
      echo "port = $port"
      echo "unix_socket_directories = '$dir'"
      echo "password_encryption = 'scram-sha-256'"
      echo "fsync = off"
      if [ "$name" = tls ]; then
        echo "ssl = on"
        echo "ssl_cert_file = '$dir/server.crt'"
        echo "ssl_key_file = '$dir/server.key'"
      else
        echo "ssl = off"
      fi
    } >>"$dir/$name/postgresql.conf"
    "${as[@]}" "$bin/pg_ctl" -D "$dir/$name" -l "$dir/$name.log" -w -t 60 start >/dev/null ||
      { cat "$dir/$name.log" >&2; return 1; }
    "${as[@]}" "$bin/psql" -q -h "$dir" -p "$port" -U postgres -d postgres -v ON_ERROR_STOP=1 \
      -c "CREATE ROLE brelin LOGIN CREATEDB PASSWORD ' spaced pw '" -c "CREATE DATABASE brelin OWNER brelin" >/dev/null ||
      return 1
    if [ "$name" = tls ]; then export BRELIN_TEST_PG_PORT=$port; else export BRELIN_TEST_PG_PLAIN_PORT=$port; fi
  done
  export BRELIN_TEST_PG_HOST=127.0.0.1 BRELIN_TEST_PG_USER=brelin BRELIN_TEST_PG_PASSWORD=' spaced pw '
  export BRELIN_TEST_PG_DATABASE=brelin BRELIN_TEST_PG_CA="$dir/ca.crt" BRELIN_TEST_PG_OTHER_CA="$dir/other-ca.crt"
}

stop_test_postgres() {
  [ -n "${BRELIN_PG_DIR:-}" ] || return 0
  for name in tls plain; do
    if [ -f "$BRELIN_PG_DIR/$name/postmaster.pid" ]; then
      "${BRELIN_PG_AS[@]}" "$BRELIN_PG_BIN/pg_ctl" -D "$BRELIN_PG_DIR/$name" -m immediate stop >/dev/null 2>&1 || true
    fi
  done
  rm -rf "$BRELIN_PG_DIR"
  BRELIN_PG_DIR=
}

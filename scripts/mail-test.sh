#!/usr/bin/env bash
# Runs the mail suite against real servers of its own: dovecot (IMAPS, and STARTTLS or plain IMAP) with a
# passwd-file account and a LAYOUT=fs maildir filled with fixed messages, and aiosmtpd sinks (implicit TLS,
# STARTTLS with AUTH only after it, plain) writing what they receive where the suite reads it. Everything
# lives in a temporary folder and stops on exit, whatever happened. Usage: mail-test.sh PROGRAM [ARGS...]
set -euo pipefail
program=$1
shift
root=$(cd "$(dirname "$0")/.." && pwd)
for tool in dovecot openssl /usr/bin/python3; do
  command -v "$tool" >/dev/null || { echo "mail-test: $tool is missing (scripts/deps.sh installs it)" >&2; exit 1; }
done
/usr/bin/python3 -c 'import aiosmtpd' || { echo "mail-test: python3-aiosmtpd is missing" >&2; exit 1; }

tmp=$(mktemp -d)
chmod 755 "$tmp"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  [ -f "$tmp/run/master.pid" ] && kill "$(cat "$tmp/run/master.pid")" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

free_port() { /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
imaps_port=$(free_port); imap_port=$(free_port)
smtps_port=$(free_port); smtp_starttls_port=$(free_port); smtp_plain_port=$(free_port)

# A self-signed certificate for the name localhost only.
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=localhost -addext subjectAltName=DNS:localhost \
  -keyout "$tmp/key.pem" -out "$tmp/cert.pem" 2>/dev/null
chmod 644 "$tmp/key.pem"

user=me@example.org
password='p"a\ss'
listen=127.0.0.1
/usr/bin/python3 -c 'import socket; s=socket.socket(socket.AF_INET6); s.bind(("::1",0))' 2>/dev/null && listen="127.0.0.1, ::1"
mkdir -p "$tmp/run" "$tmp/home" "$tmp/spool"
if [ "$(id -u)" -eq 0 ]; then
  login_user=dovenull internal_user=dovecot mail_uid=$(id -u dovecot) mail_gid=$(id -g dovecot)
else
  login_user=$(id -un) internal_user=$(id -un) mail_uid=$(id -u) mail_gid=$(id -g)
fi
printf '%s:{PLAIN}%s\n' "$user" "$password" >"$tmp/passwd"
cat >"$tmp/dovecot.conf" <<CONF
base_dir = $tmp/run
state_dir = $tmp/state
log_path = $tmp/dovecot.log
protocols = imap
listen = $listen
ssl = yes
ssl_cert = <$tmp/cert.pem
ssl_key = <$tmp/key.pem
disable_plaintext_auth = no
auth_failure_delay = 0
auth_mechanisms = plain login
default_login_user = $login_user
default_internal_user = $internal_user
first_valid_uid = $mail_uid
first_valid_gid = $mail_gid
mail_location = maildir:~/Maildir:LAYOUT=fs
passdb {
  driver = passwd-file
  args = scheme=PLAIN username_format=%u $tmp/passwd
}
userdb {
  driver = static
  args = uid=$mail_uid gid=$mail_gid home=$tmp/home/%u
}
namespace inbox {
  inbox = yes
  separator = /
}
service imap-login {
  chroot =
  inet_listener imap {
    port = $imap_port
  }
  inet_listener imaps {
    port = $imaps_port
    ssl = yes
  }
}
service anvil {
  chroot =
}
service stats {
  unix_listener stats-reader {
    mode = 0666
  }
  unix_listener stats-writer {
    mode = 0666
  }
}
CONF
chown -R "$mail_uid:$mail_gid" "$tmp/home"
dovecot -c "$tmp/dovecot.conf" || { cat "$tmp/dovecot.log" >&2 2>/dev/null; exit 1; }

/usr/bin/python3 "$root/core/connectors/email/tests/live/smtp_sink.py" "$tmp/cert.pem" "$tmp/key.pem" "$user" \
  "$password" "$tmp/spool" "$smtps_port" "$smtp_starttls_port" "$smtp_plain_port" &
pids+=($!)

wait_port() {
  for _ in $(seq 100); do
    /usr/bin/python3 -c "import socket,sys; socket.create_connection(('127.0.0.1',$1),1)" 2>/dev/null && return 0
    sleep 0.1
  done
  echo "mail-test: nothing listens on port $1" >&2
  cat "$tmp/dovecot.log" >&2 2>/dev/null || true
  return 1
}
for port in $imaps_port $imap_port $smtps_port $smtp_starttls_port $smtp_plain_port; do wait_port "$port"; done

/usr/bin/python3 "$root/core/connectors/email/tests/live/seed.py" "$imap_port" "$user" "$password" \
  "$root/core/connectors/email/tests/live/fixtures"

export BRELIN_MAIL_CERT=$tmp/cert.pem BRELIN_MAIL_SPOOL=$tmp/spool BRELIN_MAIL_USER=$user
export BRELIN_MAIL_PASSWORD=$password BRELIN_IMAPS_PORT=$imaps_port BRELIN_IMAP_PORT=$imap_port
export BRELIN_SMTPS_PORT=$smtps_port BRELIN_SMTP_STARTTLS_PORT=$smtp_starttls_port
export BRELIN_SMTP_PLAIN_PORT=$smtp_plain_port
status=0
"$program" "$@" || status=$?
[ $status -eq 0 ] || tail -n 30 "$tmp/dovecot.log" >&2 2>/dev/null || true
exit $status

#!/usr/bin/env bash
# The example nginx configuration (deploy/nginx.conf) in front of the real service
# on loopback: TLS, the radio socket's upgrade, the forwarded client address, and
# access logs without the device token. Skips (77) without nginx, curl or openssl.
#   nginx_proxy_test.sh PATH/TO/orvane-dispatch
set -euo pipefail
bin="$1"
here="$(cd "$(dirname "$0")" && pwd)"
conf_src="$here/../deploy/nginx.conf"
for tool in nginx curl openssl; do
  command -v "$tool" >/dev/null || { echo "nginx_proxy_test: $tool is missing; skipped"; exit 77; }
done
tmp="$(mktemp -d /tmp/orvane-nginx-XXXXXX)"
svc_pid=""
nginx_pid=""
cleanup() {
  [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null || true
  [ -n "$svc_pid" ] && kill "$svc_pid" 2>/dev/null && wait "$svc_pid" 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT
fail() { echo "nginx_proxy_test: FAIL: $*" >&2; exit 1; }

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
tls_port="$(free_port)"
plain_port="$(free_port)"

openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 \
  -keyout "$tmp/key.pem" -out "$tmp/cert.pem" >/dev/null 2>&1

mkfifo "$tmp/out"
"$bin" serve --db "$tmp/dispatch.db" --port 0 --demo --public-origin "https://127.0.0.1:$tls_port" \
  --trusted-proxy 127.0.0.1 --sign-in-burst 2 >"$tmp/out" 2>"$tmp/service.log" &
svc_pid=$!
read -r line <"$tmp/out"
svc_port="${line##*:}"
[ -n "$svc_port" ] || fail "the service did not start: $line"

# The example, moved onto loopback ports, this folder and the throwaway certificate.
sed -e "s|listen 443 ssl http2;|listen 127.0.0.1:$tls_port ssl http2;|" \
    -e "s|listen 80;|listen 127.0.0.1:$plain_port;|" \
    -e "/listen \[::\]/d" \
    -e "s|server 127.0.0.1:47180;|server 127.0.0.1:$svc_port;|" \
    -e "s|/etc/letsencrypt/live/dispatch.example.org/fullchain.pem|$tmp/cert.pem|" \
    -e "s|/etc/letsencrypt/live/dispatch.example.org/privkey.pem|$tmp/key.pem|" \
    -e "s|/var/log/nginx/|$tmp/|" \
    "$conf_src" >"$tmp/site.conf"
cat >"$tmp/nginx.conf" <<CONF
user root;
worker_processes 1;
pid $tmp/nginx.pid;
error_log $tmp/nginx-main.log;
events { worker_connections 256; }
http {
  client_body_temp_path $tmp/body;
  proxy_temp_path $tmp/proxy;
  fastcgi_temp_path $tmp/fastcgi;
  uwsgi_temp_path $tmp/uwsgi;
  scgi_temp_path $tmp/scgi;
  access_log off;
  include $tmp/site.conf;
}
CONF
nginx -t -c "$tmp/nginx.conf" -p "$tmp" >/dev/null 2>&1 || { nginx -t -c "$tmp/nginx.conf" -p "$tmp"; fail "the example does not load"; }
nginx -c "$tmp/nginx.conf" -p "$tmp" -g "daemon off;" &
nginx_pid=$!
base="https://127.0.0.1:$tls_port"
for _ in $(seq 50); do curl -ks "$base/healthz" >/dev/null && break; sleep 0.1; done

# Plain HTTP is redirected to https; requests pass through with HEAD intact.
[ "$(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$plain_port/healthz")" = 301 ] || fail "no redirect to https"
# The redirect repeats the request as received: an encoded CR LF stays encoded (no header
# can be injected, such as a session cookie) and the query string stays (approval links).
redirect="$(curl -s -D - -o /dev/null \
  "http://127.0.0.1:$plain_port/radio/pair%0d%0aSet-Cookie:%20orvane_session=forged%0d%0a?code=BCDF-GHJK&x=%0d%0a" |
  tr -d '\r')"
if echo "$redirect" | grep -qi '^set-cookie'; then fail "a header was injected through the redirect: $redirect"; fi
location="$(echo "$redirect" | sed -n 's/^[Ll]ocation: //p')"
[ "$location" = "https://127.0.0.1/radio/pair%0d%0aSet-Cookie:%20orvane_session=forged%0d%0a?code=BCDF-GHJK&x=%0d%0a" ] ||
  fail "redirected to '$location'"
[ "$(curl -s -o /dev/null -w '%{redirect_url}' "http://127.0.0.1:$plain_port/radio/pair?code=BCDF-GHJK")" = \
  "https://127.0.0.1/radio/pair?code=BCDF-GHJK" ] || fail "the approval link lost its code on the way to https"
# Browsers that have seen the https site once never try plain http again.
curl -ks -D - -o /dev/null "$base/healthz" | tr -d '\r' | grep -qi '^strict-transport-security: max-age=[1-9]' ||
  fail "no Strict-Transport-Security on https answers"
[ -z "$(curl -s -D - -o /dev/null "http://127.0.0.1:$plain_port/healthz" | grep -i '^strict-transport-security')" ] ||
  fail "Strict-Transport-Security over plain http means nothing"
curl -ks "$base/healthz" | grep -q '"status":"ok"' || fail "healthz through the proxy"
[ "$(curl -ks -I -o /dev/null -w '%{http_code}' "$base/healthz")" = 200 ] || fail "HEAD through the proxy"

# Pair (the demo approves at once) and open the radio socket through the proxy.
code="$(curl -ks -X POST "$base/api/radio/pair/start" | sed -n 's/.*"code":"\([A-Z-]*\)".*/\1/p')"
token="$(curl -ks "$base/api/radio/pair/poll?code=$code" | sed -n 's/.*"token":"\([^"]*\)".*/\1/p')"
[ -n "$token" ] || fail "no token through the proxy"
upgrade="$(curl -ks -i --http1.1 --max-time 2 -H 'Connection: Upgrade' -H 'Upgrade: websocket' \
  -H 'Sec-WebSocket-Version: 13' -H 'Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==' \
  "$base/radio/ws?token=$token" || true)"
echo "$upgrade" | head -1 | grep -q ' 101' || fail "no WebSocket upgrade: $(echo "$upgrade" | head -1)"

# The proxy replaces any X-Forwarded-For the client sends, so a client cannot dodge
# the service's per-address limits (--sign-in-burst 2; at most 5 failures at one account
# from one address) by inventing addresses: one of the first six tries is refused.
got=""
for n in 1 2 3 4 5 6; do
  got="$(curl -ks -o /dev/null -w '%{http_code}' -H "X-Forwarded-For: 203.0.113.$n" \
    -d 'username=demo&password=wrong' "$base/radio/pair/login")"
  [ "$got" = 429 ] && break
  [ "$got" = 401 ] || fail "sign-in answered $got"
done
[ "$got" = 429 ] || fail "invented X-Forwarded-For addresses dodged the per-address limits"

kill "$nginx_pid"; wait "$nginx_pid" 2>/dev/null || true; nginx_pid=""
grep -q '/radio/ws' "$tmp/orvane-dispatch.access.log" || fail "the socket is not in the access log"
if grep -q -- "$token" "$tmp"/*.log; then fail "a device token reached a log"; fi
if grep -q 'token=' "$tmp/orvane-dispatch.access.log"; then fail "a query string reached the access log"; fi
echo "nginx_proxy_test: ok"

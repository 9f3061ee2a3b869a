#!/bin/sh
# run_http_get.sh HTTP_GET: runs the README's HTTP example against python3's file server on
# 127.0.0.1 serving a folder of its own, and checks the body it prints.
set -u
d=$(mktemp -d) || exit 1
printf 'hello from the server' > "$d/page"
python3 -c '
import http.server, os, sys
os.chdir(sys.argv[1])
class H(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *a): pass
s = http.server.HTTPServer(("127.0.0.1", 0), H)
print(s.server_address[1], flush=True)
s.serve_forever()' "$d" > "$d/port" &
server=$!
i=0
while [ ! -s "$d/port" ] && [ $i -lt 200 ]; do sleep 0.05; i=$((i + 1)); done
out=$("$1" "127.0.0.1:$(cat "$d/port")" page)
rc=$?
kill $server
wait $server 2>/dev/null
rm -rf "$d"
[ $rc -eq 0 ] && [ "$out" = "hello from the server" ]

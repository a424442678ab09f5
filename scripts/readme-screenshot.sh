#!/usr/bin/env bash
# Makes docs/screenshot.png, the README's picture, again: Brelin on a private Xvfb screen with a fresh data
# folder, a loopback stand-in for an OpenAI-compatible model that answers one request with an app, and the request
# typed into the message box through the X server, as a person types it.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BRELIN_BUILD_DIR:-$root/build}
out=${1:-$root/docs/screenshot.png}
[ -x "$build/app/brelin" ] || bash "$root/scripts/build.sh"

tools=(Xvfb xdotool xwd convert python3)
for t in "${tools[@]}"; do
  if ! command -v "$t" >/dev/null; then
    sudo=""; [ "$(id -u)" -eq 0 ] || sudo=sudo
    $sudo apt-get install -y --no-install-recommends xvfb xdotool x11-apps imagemagick python3 >/dev/null
    break
  fi
done

work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# The stand-in model: a request gets a render_ui call with the app; the request after the tool's answer gets a
# closing sentence. It writes its port to a file once it listens.
cat >"$work/model.py" <<'PY'
import json, sys, http.server, socketserver

PAGE = """<!doctype html><html lang="en"><head><meta charset="utf-8"><title>Tip Calculator</title><style>
body{margin:0;min-height:100vh;display:grid;place-items:center;font:16px system-ui,sans-serif;
background:linear-gradient(135deg,#e8f5ee,#dfe9fb);color:#1d2433}
main{background:#fff;border-radius:18px;padding:28px 32px;width:340px;box-shadow:0 12px 40px #1d243322}
h1{margin:0 0 18px;font-size:22px}label{display:block;margin:14px 0 6px;font-weight:600;font-size:14px}
input{width:100%;box-sizing:border-box;padding:10px 12px;border:1px solid #cfd6e4;border-radius:10px;font:inherit}
.tips{display:flex;gap:8px}.tips button{flex:1;padding:10px 0;border:1px solid #cfd6e4;border-radius:10px;
background:#f6f8fc;font:inherit;cursor:pointer}.tips button.on{background:#13a85b;border-color:#13a85b;color:#fff}
.sum{margin-top:22px;padding:16px;border-radius:12px;background:#f1f8f4;display:grid;gap:8px}
.row{display:flex;justify-content:space-between}.big{font-size:26px;font-weight:700;color:#0f7a43}
</style></head><body><main><h1>Tip Calculator</h1>
<label for="bill">Bill</label><input id="bill" type="number" value="84.50" step="0.01">
<label>Tip</label><div class="tips"><button>10%</button><button>15%</button><button class="on">18%</button><button>20%</button></div>
<label for="people">People</label><input id="people" type="number" value="3" min="1">
<div class="sum"><div class="row"><span>Tip</span><span id="tip"></span></div>
<div class="row"><span>Total</span><span id="total"></span></div>
<div class="row"><span>Each pays</span><span class="big" id="each"></span></div></div></main>
<script>
let pct=18;const $=id=>document.getElementById(id);const money=n=>'$'+n.toFixed(2);
function update(){const bill=+$('bill').value||0,people=Math.max(1,+$('people').value||1),tip=bill*pct/100;
$('tip').textContent=money(tip);$('total').textContent=money(bill+tip);$('each').textContent=money((bill+tip)/people);}
document.querySelectorAll('.tips button').forEach(b=>b.onclick=()=>{document.querySelectorAll('.tips button')
.forEach(x=>x.classList.remove('on'));b.classList.add('on');pct=parseInt(b.textContent);update();});
$('bill').oninput=update;$('people').oninput=update;update();
</script></body></html>"""

def stream(deltas, finish):
    def chunk(delta, reason):
        return "data: " + json.dumps({"id": "chatcmpl-shot", "object": "chat.completion.chunk", "created": 1765700000,
                                      "model": "shot-model", "choices": [{"index": 0, "delta": delta,
                                                                          "finish_reason": reason}]}) + "\n\n"
    return "".join(chunk(d, None) for d in deltas) + chunk({}, finish) + "data: [DONE]\n\n"

class Model(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass
    def answer(self, body, kind):
        data = body.encode()
        self.send_response(200)
        self.send_header("Content-Type", kind)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)
    def do_GET(self):
        self.answer(json.dumps({"object": "list", "data": [{"id": "shot-model", "object": "model"}]}),
                    "application/json")
    def do_POST(self):
        body = json.loads(self.rfile.read(int(self.headers.get("Content-Length", 0))) or b"{}")
        messages = [m for m in body.get("messages", []) if isinstance(m, dict)]
        if messages and messages[-1].get("role") == "tool":
            self.answer(stream([{"content": "Your tip calculator is ready: pick a tip and the number of people."}],
                               "stop"), "text/event-stream")
            return
        call = {"tool_calls": [{"index": 0, "id": "call_shot", "type": "function", "function": {
            "name": "render_ui", "arguments": json.dumps({"title": "Tip Calculator", "html": PAGE})}}]}
        self.answer(stream([{"role": "assistant", "content": ""}, call], "tool_calls"), "text/event-stream")

server = socketserver.ThreadingTCPServer(("127.0.0.1", 0), Model)
with open(sys.argv[1], "w") as f:
    f.write(str(server.server_address[1]))
server.serve_forever()
PY
python3 "$work/model.py" "$work/port" &
pids+=($!)
for _ in $(seq 100); do [ -s "$work/port" ] && break; sleep 0.1; done
mkdir -p "$work/home"
cat >"$work/home/config.toml" <<TOML
provider = "local"

[providers.local]
base_url = "http://127.0.0.1:$(cat "$work/port")/v1"
model = "shot-model"
TOML

display=:$((100 + RANDOM % 800))
Xvfb "$display" -screen 0 1280x800x24 -nolisten tcp >/dev/null 2>&1 &
pids+=($!)
export DISPLAY=$display
for _ in $(seq 100); do xdotool getdisplaygeometry >/dev/null 2>&1 && break; sleep 0.1; done

MOXALT_HOME="$work/home" MOXALT_NO_KEYCHAIN=1 XDG_DATA_HOME="$work/xdg" "$build/app/brelin" --host-local \
  >"$work/brelin.log" 2>&1 &
brelin=$!
pids+=("$brelin")
window=$(xdotool search --sync --onlyvisible --pid "$brelin" | head -n 1)
xdotool windowsize "$window" 1280 800 windowmove "$window" 0 0
sleep 6 # the page boots and its first-run greeting settles
xdotool mousemove 640 640 click 1
sleep 0.5
xdotool type --delay 40 "a tip calculator that splits the bill"
xdotool key Return
sleep 8 # the app streams in, is shown in its frame and saved
mkdir -p "$(dirname "$out")"
xwd -root -silent | convert xwd:- -resize 1024x640 -colors 192 -strip "PNG8:$out"
echo "wrote $out ($(stat -c %s "$out") bytes)"

#!/usr/bin/env bash
# Renders the soundtrack score to an MP3 (128 kbps constant, 44.1 kHz, stereo):
#   render-soundtrack.sh SCORE OUT.mp3
# Each bar is drawn with sox from its layers (a held chord, bass, melody, kick and hats), the bars are joined,
# given room and width, cut to 56.06 s with a short fade, and encoded with lame. Runs at build time.
set -euo pipefail
score=$1
out=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The score as sox commands: awk turns notes into frequencies and beats into seconds.
awk -v W="$work" '
function freq(n,   name, oct, acc, semis) {
  name = substr(n, 1, 1); acc = 0; rest = substr(n, 2)
  if (substr(rest, 1, 1) == "#") { acc = 1; rest = substr(rest, 2) }
  else if (substr(rest, 1, 1) == "b") { acc = -1; rest = substr(rest, 2) }
  oct = rest + 0
  semis = index("C D EF G A B", name) - 1 + acc + 12 * (oct + 1) - 69
  return sprintf("%.3f", 440 * exp(log(2) * semis / 12))
}
function silence(file, len) { printf "sox -R -n -r 44100 -c 1 %s trim 0 %.4f\n", file, len }
function tone(file, wave, note, len,   f) {
  if (note == "-") { silence(file, len); return }
  f = freq(note)
  printf "sox -R -n -r 44100 -c 1 %s synth %.4f %s %s fade q 0.005 %.4f %.4f\n", file, len, wave, f, len, len * 0.85
}
function join(list, out) { printf "sox %s %s\n", list, out }
/^tempo/ { beat = 60 / $2; bar = 4 * beat; next }
/^#/ || NF == 0 { next }
{
  n++; layers = ""; level = -6
  for (i = 1; i <= NF; i++) {
    split($i, kv, "="); key = kv[1]; value = kv[2]
    if (key == "level") level = value
    else if (key == "pad") {
      count = split(value, notes, ",")
      cmd = sprintf("sox -R -n -r 44100 -c 1 %s/p%d.wav synth %.4f", W, n, bar)
      for (k = 1; k <= count; k++) cmd = cmd sprintf(" triangle %s%s", (k > 1 ? "mix " : ""), freq(notes[k]))
      print cmd sprintf(" fade q 0.25 %.4f 0.5 tremolo 5 12 gain -n -14", bar)
      layers = layers " " W "/p" n ".wav"
    } else if (key == "bass" || key == "lead") {
      count = split(value, notes, ","); files = ""
      for (k = 1; k <= count; k++) {
        note = notes[k]; len = bar / count
        if (key == "lead") { split(note, nb, ":"); note = nb[1]; len = nb[2] * beat }
        file = sprintf("%s/%s%d_%d.wav", W, key, n, k)
        tone(file, "pluck", note, len); files = files " " file
      }
      join(files, sprintf("%s/%s%d.wav", W, key, n))
      printf "sox %s/%s%d.wav %s/%s%d_n.wav gain -n %d\n", W, key, n, W, key, n, (key == "lead" ? -9 : -11)
      layers = layers " " W "/" key n "_n.wav"
    } else if (key == "kick" || key == "hat") {
      files = ""; step = bar / 8
      for (k = 1; k <= 8; k++) {
        file = sprintf("%s/%s%d_%d.wav", W, key, n, k)
        if (substr(value, k, 1) != "x") silence(file, step)
        else if (key == "kick") printf "sox -R -n -r 44100 -c 1 %s synth %.4f sine 140:40 fade q 0.002 %.4f %.4f gain -4\n", file, step, step, step * 0.7
        else printf "sox -R -n -r 44100 -c 1 %s synth %.4f whitenoise gain -20 highpass 7000 fade q 0.001 %.4f %.4f\n", file, step, step, step - 0.04
        files = files " " file
      }
      join(files, sprintf("%s/%s%d.wav", W, key, n))
      layers = layers " " W "/" key n ".wav"
    }
  }
  silence(sprintf("%s/room%d.wav", W, n), bar)
  layers = layers " " W "/room" n ".wav"
  if (split(layers, parts, " ") > 1) printf "sox -m %s %s/mix%d.wav\n", layers, W, n
  else printf "cp %s %s/mix%d.wav\n", layers, W, n
  printf "sox %s/mix%d.wav %s/bar%d.wav trim 0 %.4f gain -n %s\n", W, n, W, n, bar, level
  bars = bars " " W "/bar" n ".wav"
}
END { printf "sox %s %s/song.wav\n", bars, W }
' "$score" > "$work/render.sh"
bash -e "$work/render.sh"

# Width and room, then the ceremony's length.
sox -R "$work/song.wav" -c 2 "$work/stereo.wav" remix 1 1 reverb 45 50 80 100 12 gain -n -1 pad 0 1 \
  trim 0 56.06 fade q 0.01 56.06 2.5
lame --quiet --cbr -b 128 -m j --resample 44.1 --id3v2-only \
  --tt "First Light" --ta "The Brelin developers" --tl "Brelin launch ceremony" \
  --tc "CC BY 4.0 — Creative Commons Attribution 4.0" "$work/stereo.wav" "$out"

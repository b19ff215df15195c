#!/usr/bin/env bash
# Makes a sample update-server repository in DIR and a sample card in DIR-card for the demo:
# the text files of sample/, plus generated firmware and data files, a manual PDF and device
# 12345 (password "secret"). Everything generated is deterministic except the password's salt.
set -euo pipefail
export LC_ALL=C

if [ $# -ne 1 ] || [ -z "$1" ]; then
  echo "usage: $0 DIR" >&2
  exit 2
fi
root=$(cd "$(dirname "$0")/.." && pwd)
dir=${1%/}
card="$dir-card"
server=${QRV_UPDATE_SERVER_BIN:-$root/build/server/qrv-update-server}
if [ ! -x "$server" ]; then
  echo "$0: no qrv-update-server at $server (build it, or set QRV_UPDATE_SERVER_BIN)" >&2
  exit 1
fi

rm -rf "$dir" "$card"
mkdir -p "$dir" "$card"
cp -r "$root/sample/repo/." "$dir/"
cp -r "$root/sample/card/." "$card/"
mkdir -p "$dir/manuals" "$dir/logs"

# N bytes of AES-CTR key stream for a numbered seed: random-looking, the same on every run.
pseudo_bytes() {
  local count=$1 seed=$2
  head -c "$count" /dev/zero |
    openssl enc -aes-128-ctr -nosalt -K "$(printf '%032x' "$seed")" -iv 00000000000000000000000000000000
}

# path (below the card root), size, seed
binaries=(
  "Firmware/main.bin 196608 1"
  "Firmware/dsp.bin 65536 2"
  "Data/Vehicles/db.bin 98304 3"
  "Data/Vehicles/index.bin 3072 4"
)
for entry in "${binaries[@]}"; do
  read -r path size seed <<<"$entry"
  mkdir -p "$(dirname "$dir/card/$path")"
  pseudo_bytes "$size" "$seed" >"$dir/card/$path"
done
# The card holds an older main firmware of the same size, and the current index.
mkdir -p "$card/Firmware" "$card/Data/Vehicles"
pseudo_bytes 196608 101 >"$card/Firmware/main.bin"
cp "$dir/card/Data/Vehicles/index.bin" "$card/Data/Vehicles/index.bin"

# A one-page PDF whose cross-reference table carries the real byte offsets.
make_pdf() {
  local out=$1 text=$2
  local stream="BT /F1 18 Tf 72 720 Td ($text) Tj ET"
  local objects=(
    "<< /Type /Catalog /Pages 2 0 R >>"
    "<< /Type /Pages /Kids [3 0 R] /Count 1 >>"
    "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R /Resources << /Font << /F1 5 0 R >> >> >>"
    "<< /Length ${#stream} >>
stream
$stream
endstream"
    "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"
  )
  local body="%PDF-1.4
" offsets=() i
  for i in "${!objects[@]}"; do
    offsets+=("${#body}")
    body+="$((i + 1)) 0 obj
${objects[$i]}
endobj
"
  done
  local xref=${#body}
  body+="xref
0 $((${#objects[@]} + 1))
0000000000 65535 f 
"
  for i in "${offsets[@]}"; do
    body+="$(printf '%010d' "$i") 00000 n 
"
  done
  body+="trailer
<< /Size $((${#objects[@]} + 1)) /Root 1 0 R >>
startxref
$xref
%%EOF
"
  printf '%s' "$body" >"$out"
}
make_pdf "$dir/manuals/guide.pdf" "QRV device user guide"

# Fixed times, so the default stamps (file times) are the same on every run.
find "$dir/card" -exec touch -h -d '2024-05-01 00:00:00 UTC' {} +

printf 'secret\n' | "$server" add-device --root "$dir" 12345

echo "repository: $dir ($(find "$dir/card" -type f | wc -l) card files, $(du -sk "$dir/card" | cut -f1) KiB)"
echo "sample card: $card"

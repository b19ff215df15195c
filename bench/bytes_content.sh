#!/usr/bin/env bash
# Two releases of a diagnostic device's card, from content no one tuned for a delta or a
# compressor: a parts data base in SQLite (QRV_BYTES_DB_MB, 60 MB) with 2 % of its rows changed and
# 1 % added, a firmware image that is this project's qrv-update-server built at two commits that
# changed the server, a few hundred settings, stylesheet and text files of which a tenth changed,
# and a manual regenerated as PDF (groff and Ghostscript).
#   bash bench/bytes_content.sh [folder]    makes folder/r1 and folder/r2 and prints their figures
# or, from bench/bytes.sh: source it and call bytes_content_make <folder> [cache].
# The two builds of the firmware are kept in the cache (QRV_BYTES_CACHE, default
# build/bytes-cache), one folder per commit.
set -euo pipefail

bytes_content_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

# Words for names and notes, so the rows read as a parts list does, with the repeats real ones have.
_bytes_words=(sensor valve relay pump filter harness probe module gasket bracket connector switch
  injector actuator thermostat regulator coupling bearing damper solenoid manifold nozzle
  oxygen pressure coolant intake exhaust throttle camshaft crankshaft knock fuel brake)

# The parts data base of release 1: real-looking rows, deterministic, about $2 MB.
_bytes_db_first() {
  local db=$1 megabytes=$2 rows words=""
  rows=$((megabytes * 1024 * 1024 / 120))
  local w
  for w in "${_bytes_words[@]}"; do words+="('$w'),"; done
  rm -f "$db"
  sqlite3 "$db" <<SQL
PRAGMA page_size = 4096;
CREATE TABLE words(w TEXT);
INSERT INTO words VALUES ${words%,};
CREATE TABLE vendor(id INTEGER PRIMARY KEY, name TEXT, country TEXT);
INSERT INTO vendor(name, country)
  SELECT upper(substr(a.w, 1, 1)) || substr(a.w, 2) || ' ' || b.w || ' GmbH', 'DE'
  FROM words a, words b LIMIT 400;
CREATE TABLE part(
  id INTEGER PRIMARY KEY, code TEXT NOT NULL, name TEXT NOT NULL, vendor INTEGER REFERENCES vendor(id),
  low REAL, high REAL, unit TEXT, revision INTEGER, updated TEXT, note TEXT);
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < $rows)
INSERT INTO part
  SELECT i,
    printf('%s-%05d-%c', substr('ABCDEFGHJK', i % 10 + 1, 1) || substr('LMNPRSTVWX', (i / 10) % 10 + 1, 1),
           (i * 7919) % 100000, 65 + i % 26),
    (SELECT w FROM words WHERE rowid = 1 + (i * 31) % 33) || ' ' || (SELECT w FROM words WHERE rowid = 1 + (i * 17) % 33),
    1 + (i * 13) % 400,
    round(((i * 37) % 1000) / 10.0, 1), round(((i * 37) % 1000) / 10.0 + 5 + (i % 50), 1),
    substr('mV  kPa degCrpm ms  A   ', (i % 6) * 4 + 1, 4),
    1 + i % 7,
    date('2015-01-01', '+' || ((i * 97) % 3000) || ' days'),
    CASE WHEN i % 3 = 0 THEN 'replaces ' || printf('%05d', (i * 11) % 100000) || ', check '
      || (SELECT w FROM words WHERE rowid = 1 + i % 33) || ' before fitting' ELSE '' END
  FROM n;
CREATE INDEX part_code ON part(code);
CREATE INDEX part_vendor ON part(vendor);
DROP TABLE words;
SQL
}

# Release 2 from release 1 as a month's work leaves it: 2 % of the rows edited, spread over the
# table, and 1 % added.
_bytes_db_next() {
  local first=$1 next=$2 rows
  cp "$first" "$next"
  rows=$(sqlite3 "$next" 'SELECT max(id) FROM part')
  sqlite3 "$next" <<SQL
UPDATE part SET high = high + 0.5, revision = revision + 1, updated = '2024-06-01'
  WHERE (id * 2654435761) % 50 = 7;
WITH RECURSIVE n(i) AS (SELECT $rows + 1 UNION ALL SELECT i + 1 FROM n WHERE i < $rows + $rows / 100)
INSERT INTO part
  SELECT i, printf('NW-%05d-%c', i % 100000, 65 + i % 26), 'sensor module', 1 + i % 400,
    0, 10 + i % 90, 'mV  ', 1, '2024-06-01', 'new in this release'
  FROM n;
SQL
}

# qrv-update-server built (Release, stripped as a device's image would be) at a commit, cached.
_bytes_firmware() {
  local commit=$1 cache=$2 out=$3 tree
  tree=$cache/$commit
  if [ ! -f "$tree/qrv-update-server" ]; then
    rm -rf "$tree"
    mkdir -p "$cache"
    git -C "$bytes_content_root" worktree add --detach -f "$tree/src" "$commit" >/dev/null 2>&1
    cmake -S "$tree/src" -B "$tree/build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQRV_BUILD_TESTS=OFF >/dev/null
    cmake --build "$tree/build" -j4 --target qrv-update-server >/dev/null
    strip -o "$tree/qrv-update-server" "$tree/build/server/qrv-update-server"
    git -C "$bytes_content_root" worktree remove --force "$tree/src"
    rm -rf "$tree/build"
  fi
  cp "$tree/qrv-update-server" "$out"
}

# Settings, report stylesheets and texts: $2 is 1 or 2; in release 2 every tenth file changed.
_bytes_texts() {
  local folder=$1 release=$2 i doc
  mkdir -p "$folder/Settings" "$folder/Reports" "$folder/Docs"
  for i in $(seq 0 179); do
    {
      printf '[device]\nmodel=QR-%03d\nfirmware=%s\n' "$i" "$([ "$release" = 2 ] && [ $((i % 10)) = 3 ] && echo 4.2.1 || echo 4.1.7)"
      printf '[limits]\n'
      local k
      for k in $(seq 1 $((20 + i % 40))); do
        printf '%s_%d=%d\n' "${_bytes_words[$(((i + k) % ${#_bytes_words[@]}))]}" "$k" $(((i * 131 + k * 17) % 5000))
      done
      [ "$release" = 2 ] && [ $((i % 10)) = 3 ] && printf 'oxygen_trim=%d\n' $((i * 3))
    } >"$folder/Settings/device_$i.ini"
  done
  for i in $(seq 0 59); do
    {
      printf '<?xml version="1.0"?>\n<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">\n'
      local k
      for k in $(seq 1 $((10 + i % 15))); do
        printf '  <xsl:template match="%s">\n    <tr><td class="c%d"><xsl:value-of select="@code"/></td>' "${_bytes_words[$(((i + k) % ${#_bytes_words[@]}))]}" "$k"
        printf '<td><xsl:value-of select="@value"/> <xsl:value-of select="@unit"/></td></tr>\n  </xsl:template>\n'
      done
      [ "$release" = 2 ] && [ $((i % 10)) = 3 ] && printf '  <xsl:template match="trim"><tr class="new"/></xsl:template>\n'
      printf '</xsl:stylesheet>\n'
    } >"$folder/Reports/report_$i.xsl"
  done
  # Real texts: the machine's own package copyright notices.
  i=0
  for doc in $(find /usr/share/doc -maxdepth 2 -name copyright -size +2k | sort | head -n 60); do
    if [ "$release" = 2 ] && [ $((i % 10)) = 3 ]; then
      sed 's/Copyright/Copyright (updated)/' "$doc" >"$folder/Docs/notice_$i.txt"
    else
      cp "$doc" "$folder/Docs/notice_$i.txt"
    fi
    i=$((i + 1))
  done
}

# The manual: a groff document of the release's parts tables, made into a PDF as a release is.
_bytes_manual() {
  local db=$1 release=$2 out=$3 source
  source=$(mktemp)
  {
    printf '.TL\nDiagnostic unit: service manual\n.AU\nRelease %s\n.NH\nParts\n.PP\n' "$release"
    printf 'This release lists the parts below. Limits are given in the unit of each part.\n'
    [ "$release" = 2 ] && printf 'Parts marked new were added in this release; revised limits are listed in bold.\n'
    printf '.TS\ntab(|);\nl l l l.\n'
    sqlite3 -separator '|' "$db" 'SELECT code, name, high, unit FROM part WHERE id % 40 = 1 ORDER BY id LIMIT 3000'
    printf '.TE\n'
  } >"$source"
  groff -t -ms -Tps "$source" | ps2pdf - "$out"
  rm -f "$source"
}

# bytes_content_make <folder> [cache]: folder/r1 and folder/r2, the same names in both.
bytes_content_make() {
  local folder=$1 cache=${2:-${QRV_BYTES_CACHE:-$bytes_content_root/build/bytes-cache}}
  local megabytes=${QRV_BYTES_DB_MB:-60} new old
  rm -rf "$folder/r1" "$folder/r2"
  mkdir -p "$folder/r1/Data" "$folder/r2/Data" "$folder/r1/Firmware" "$folder/r2/Firmware" "$cache"
  _bytes_db_first "$folder/r1/Data/parts.db" "$megabytes"
  _bytes_db_next "$folder/r1/Data/parts.db" "$folder/r2/Data/parts.db"
  # The newest commit that changed the server, and the fifth before it that did.
  new=$(git -C "$bytes_content_root" log -n1 --format=%H -- server)
  old=$(git -C "$bytes_content_root" log --format=%H -- server | sed -n 6p)
  _bytes_firmware "$old" "$cache" "$folder/r1/Firmware/unit.bin"
  _bytes_firmware "$new" "$cache" "$folder/r2/Firmware/unit.bin"
  _bytes_texts "$folder/r1" 1
  _bytes_texts "$folder/r2" 2
  mkdir -p "$folder/r1/Manual" "$folder/r2/Manual"
  _bytes_manual "$folder/r1/Data/parts.db" 1 "$folder/r1/Manual/manual.pdf"
  _bytes_manual "$folder/r2/Data/parts.db" 2 "$folder/r2/Manual/manual.pdf"
}

# The files of r2 that differ from r1 (relative names), one a line.
bytes_content_changed() {
  local folder=$1 name
  (cd "$folder/r2" && find . -type f | sed 's|^\./||' | sort) | while read -r name; do
    cmp -s "$folder/r1/$name" "$folder/r2/$name" || echo "$name"
  done
}

# The sanity line: the releases' sizes, the changed files whole, zstd -19 of each alone and
# zstd -19 --patch-from against its old copy, per kind and in all.
bytes_content_report() {
  local folder=$1 name kind whole alone patch
  local tmp
  tmp=$(mktemp -d)
  declare -A k_files k_whole k_alone k_patch
  while read -r name; do
    case "$name" in
      Data/*) kind=data ;; Firmware/*) kind=firmware ;; Manual/*) kind=manual ;; *) kind=texts ;;
    esac
    whole=$(stat -c %s "$folder/r2/$name")
    zstd -q -19 --long=31 -f "$folder/r2/$name" -o "$tmp/alone"
    alone=$(stat -c %s "$tmp/alone")
    zstd -q -19 --long=31 -f --patch-from="$folder/r1/$name" "$folder/r2/$name" -o "$tmp/patch" 2>/dev/null
    patch=$(stat -c %s "$tmp/patch")
    k_files[$kind]=$((${k_files[$kind]:-0} + 1))
    k_whole[$kind]=$((${k_whole[$kind]:-0} + whole))
    k_alone[$kind]=$((${k_alone[$kind]:-0} + alone))
    k_patch[$kind]=$((${k_patch[$kind]:-0} + patch))
    k_files[all]=$((${k_files[all]:-0} + 1))
    k_whole[all]=$((${k_whole[all]:-0} + whole))
    k_alone[all]=$((${k_alone[all]:-0} + alone))
    k_patch[all]=$((${k_patch[all]:-0} + patch))
  done < <(bytes_content_changed "$folder")
  rm -rf "$tmp"
  printf 'release 1: %d files, %d bytes; release 2: %d files, %d bytes\n' \
    "$(find "$folder/r1" -type f | wc -l)" "$(du -sb "$folder/r1" | cut -f1)" \
    "$(find "$folder/r2" -type f | wc -l)" "$(du -sb "$folder/r2" | cut -f1)"
  printf '%-9s %6s %14s %14s %14s %9s\n' kind changed whole "zstd -19" "--patch-from" "patch/whole"
  for kind in data firmware texts manual all; do
    [ -n "${k_files[$kind]:-}" ] || continue
    printf '%-9s %6d %14d %14d %14d %9.4f\n' "$kind" "${k_files[$kind]}" "${k_whole[$kind]}" "${k_alone[$kind]}" \
      "${k_patch[$kind]}" "$(awk -v p="${k_patch[$kind]}" -v w="${k_whole[$kind]}" 'BEGIN { print p / w }')"
  done
}

if [ "${BASH_SOURCE[0]}" = "$0" ]; then
  out=${1:-$bytes_content_root/build/bytes-content}
  echo "== making the two releases in $out"
  bytes_content_make "$out"
  bytes_content_report "$out"
fi

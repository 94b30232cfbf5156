#!/usr/bin/env bash
# The command's fit of the Nile flows with gaps equals the golden gap fit of
# the models library bit for bit. The flows at the golden's missing
# positions (0-based t with t % 10 == 4, and 60 to 64) are written as the
# four marks of a gap in turn (an empty field, NA, nan, a quoted empty
# field); the model lines are compared by tests/golden/cli_matches.sh, and
# the `# missing` line with the golden's count.
#   golden_gaps.sh ORVANET NILE_TSV GOLDEN_GAPS CLI_MATCHES_SH
set -euo pipefail
orvanet=${1:?orvanet command} nile=${2:?nile.tsv} golden=${3:?golden gap file} matches=${4:?cli_matches.sh}
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
awk -F '\t' 'BEGIN { OFS = "\t"; split("|NA|nan|\"\"", mark, "|") }
  NR == 1 { print; next }
  { t = NR - 2; if (t % 10 == 4 || (t >= 60 && t <= 64)) $2 = mark[(gaps++ % 4) + 1]; print }' \
  "$nile" > "$scratch/nile_gaps.tsv"
bash "$matches" "$orvanet" "$scratch/nile_gaps.tsv" "$golden"
got=$("$orvanet" segment --column flow --states 2 --restarts 4 --seed 1 "$scratch/nile_gaps.tsv" |
      sed -n 's/^# missing //p')
want=$(awk '$1 == "missing" { print $2 }' "$golden")
[ -n "$want" ] && [ "$got" = "$want" ] || { echo "FAIL: # missing $got, the golden has $want" >&2; exit 1; }
echo "the command's Nile fit with gaps is the golden one, $got missing"

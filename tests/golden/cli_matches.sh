#!/usr/bin/env bash
# The command's fit equals a golden fit bit for bit: every number of its
# model lines (printed with %.17g, which reads back exactly) against the
# 64-bit patterns of the golden file. FAMILY is gaussian (the Nile flows,
# column flow: means and variances) or negbin (tests/golden/counts.tsv,
# column count: means and dispersions).
#   cli_matches.sh ORVANET TSV GOLDEN [FAMILY]
set -euo pipefail
orvanet=${1:?orvanet command} data=${2:?data file} golden=${3:?golden file} family=${4:-gaussian}
case $family in
  gaussian) column=flow second=variance what="Nile" ;;
  negbin) column=count second=dispersion what="negative binomial" ;;
  *) echo "cli_matches.sh: unknown family '$family' (gaussian or negbin)" >&2; exit 2 ;;
esac
out=$("$orvanet" segment --family "$family" --column "$column" --states 2 --restarts 4 --max-iter 200 \
  --tol 1e-8 --seed 1 "$data")
hex_bits() {  # the 64 bits of each decimal on stdin, as 16 hex digits
  while read -r v; do printf '%s\n' "$v"; done | perl -ne 'chomp; print unpack("H16", pack("d>", $_)), "\n"'
}
got=$( {
  sed -n 's/^# init //p' <<<"$out" | tr ' ' '\n'
  sed -n 's/^# transition [0-9]* //p' <<<"$out" | tr ' ' '\n'
  sed -n "s/^# state [0-9]* mean \([^ ]*\) $second .*/\1/p" <<<"$out"
  sed -n "s/^# state [0-9]* mean [^ ]* $second \(.*\)/\1/p" <<<"$out"
  sed -n 's/^# loglik //p' <<<"$out"
} | hex_bits)
want=$(awk -v second="${second}s" '$1 == "init" || $1 == "pi" || $1 == "means" || $1 == second || $1 == "loglik" { print $3 }' "$golden")
if [ "$got" != "$want" ]; then
  echo "FAIL: the command's fit differs from $golden" >&2
  diff <(echo "$want") <(echo "$got") >&2 || true
  exit 1
fi
iterations=$(sed -n 's/^# iterations //p' <<<"$out")
n_history=$(awk '$1 == "n_history" { print $2 }' "$golden")
[ "$((iterations + 1))" = "$n_history" ] || { echo "FAIL: $iterations iterations, golden has $n_history E-steps" >&2; exit 1; }
echo "the command's $what fit is the golden one"

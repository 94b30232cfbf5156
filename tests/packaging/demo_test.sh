#!/usr/bin/env bash
# Tests of orvanet-demo.
#   demo_test.sh run DEMO WORK_DIR
#       a small run: exit 0, every figure printed, a well-formed plot, the
#       same output for the same seed and another for another seed.
#   demo_test.sh options DEMO WORK_DIR
#       every bad command line exits 2 with the usage on stderr; --help
#       exits 0; a plot that cannot be written exits 1.
set -uo pipefail
mode=${1:?usage: demo_test.sh run|options DEMO WORK_DIR}
demo=${2:?demo program}
work=${3:?work dir}
rm -rf "$work" && mkdir -p "$work" && cd "$work" || exit 1
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# Prints the output without the timings, which differ from run to run.
figures() { grep -v '^  time ' "$1"; }

case "$mode" in
run)
  "$demo" --positions 5000 --plot a.svg >a.out 2>a.err || fail "exit status $? (stderr: $(cat a.err))"
  cat a.out
  for label in 'log-likelihood' 'decoded correctly' 'segments' 'Forward' 'Backward' 'plot'; do
    grep -q "$label" a.out || fail "no '$label' in the output"
  done
  # The default model separates its levels well; a decoding that reads the
  # arrays in the wrong layout scores about a third.
  share=$(sed -n 's/^  decoded correctly *\([0-9.]*\)%.*/\1/p' a.out)
  awk -v s="${share:-0}" 'BEGIN { exit !(s > 95) }' || fail "decoded correctly: ${share:-none}%, want > 95%"
  [ -s a.svg ] || fail "no plot written"
  head -c 100 a.svg | grep -q '<svg' || fail "the plot does not start with an <svg> element"
  [ "$(tail -n 1 a.svg)" = '</svg>' ] || fail "the plot does not end with </svg>"
  if command -v xmllint >/dev/null 2>&1; then
    xmllint --noout a.svg || fail "the plot is not well-formed XML"
  else
    echo "note: xmllint not installed, the plot's XML is not parsed"
  fi
  "$demo" --positions=5000 --seed=1 --plot=b.svg >b.out 2>&1 || fail "second run: exit status $?"
  cmp -s <(figures a.out | sed 's/a\.svg/X/') <(figures b.out | sed 's/b\.svg/X/') ||
    fail "the same seed gave other figures"
  cmp -s a.svg b.svg || fail "the same seed gave another plot"
  "$demo" --positions 5000 --seed 2 --plot c.svg >c.out 2>&1 || fail "seed 2: exit status $?"
  cmp -s <(figures a.out | grep log-likelihood) <(figures c.out | grep log-likelihood) &&
    fail "seeds 1 and 2 gave the same log-likelihood"
  ;;
options)
  # One bad command line per row, its words separated by '|'.
  bad_lines=(
    '--positions|0'
    '--positions|-5'
    '--positions|abc'
    '--positions|12x'
    '--positions|'
    '--positions| 12'
    '--positions|10000001'
    '--positions|1000000|--states|64'
    '--positions|99999999999999999999999'
    '--positions'
    '--states|0'
    '--states|65'
    '--states|1.5'
    '--seed|-1'
    '--seed|18446744073709551616'
    '--plot|'
    '--plot'
    '--frobnicate'
    '--position|10'
    '--positionsX=3'
    '-x'
    'extra'
  )
  for line in "${bad_lines[@]}"; do
    IFS='|' read -r -a argv <<<"$line"
    [[ "$line" == *'|' ]] && argv+=('')
    "$demo" "${argv[@]}" >out.txt 2>err.txt
    status=$?
    shown=$(printf '[%s] ' "${argv[@]}")
    [ "$status" -eq 2 ] || fail "$shown: exit status $status, want 2"
    grep -q '^usage: ' err.txt || fail "$shown: no usage message on stderr"
    [ "$(grep -c . err.txt)" -gt 1 ] && head -n 1 err.txt | grep -q '^orvanet-demo: ' ||
      fail "$shown: no line saying what is wrong"
    [ ! -s out.txt ] || fail "$shown: wrote to stdout"
    ! ls ./*.svg >/dev/null 2>&1 || fail "$shown: wrote a plot"
  done
  echo "${#bad_lines[@]} bad command lines refused"

  "$demo" --help >out.txt 2>err.txt || fail "--help: exit status $?, want 0"
  grep -q '^usage: ' out.txt || fail "--help: no usage on stdout"
  [ ! -s err.txt ] || fail "--help: wrote to stderr"

  "$demo" --positions 10 --plot missing-dir/x.svg >out.txt 2>err.txt
  status=$?
  [ "$status" -eq 1 ] || fail "unwritable plot: exit status $status, want 1"
  grep -q 'cannot write the plot' err.txt || fail "unwritable plot: no message on stderr"
  ;;
*)
  echo "unknown mode $mode"
  exit 1
  ;;
esac

[ "$failures" -eq 0 ] || { echo "$failures failure(s)"; exit 1; }
echo "passed"

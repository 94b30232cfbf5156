#!/usr/bin/env bash
# Tests of orvanet-demo.
#   demo_test.sh run DEMO WORK_DIR
#       a small run: exit 0, every figure printed, a well-formed plot, the
#       same output for the same seed and another for another seed.
#   demo_test.sh options DEMO WORK_DIR
#       every bad command line exits 2 with the usage on stderr; --help
#       exits 0.
#   demo_test.sh plot DEMO WORK_DIR
#       the plot's file: a path that cannot be written is refused with
#       status 1 before anything is computed, an older file is replaced
#       whole, and a run that fails (a write that fails half-way, memory
#       that runs out) leaves no partial plot and an older file untouched.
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
  ;;
plot)
  # Runs the demo with the shell commands in $1 applied first (limits),
  # then expects exit status 1, nothing on stdout and the message $2.
  # The rest of the arguments go to the demo.
  expect_failure() {
    local setup=$1 message=$2
    shift 2
    (eval "$setup" && exec "$demo" "$@") >out.txt 2>err.txt
    local status=$?
    local shown="$setup${setup:+; }$*"
    [ "$status" -eq 1 ] || fail "$shown: exit status $status, want 1 (stderr: $(cat err.txt))"
    grep -q "$message" err.txt || fail "$shown: no '$message' on stderr (got: $(cat err.txt))"
    [ ! -s out.txt ] || fail "$shown: printed figures"
  }

  expect_failure '' 'cannot write the plot to missing-dir/x.svg' --positions 10 --plot missing-dir/x.svg
  [ ! -e missing-dir ] || fail "a folder was created for the plot"
  mkdir folder
  expect_failure '' 'cannot write the plot to folder' --positions 10 --plot folder

  # An older, longer file is replaced by the whole plot and nothing else.
  head -c 1000000 /dev/zero | tr '\0' x >old.svg
  "$demo" --positions 100 --plot old.svg >out.txt 2>err.txt || fail "over an older file: exit status $?"
  [ "$(head -c 5 old.svg)" = '<?xml' ] && [ "$(tail -n 1 old.svg)" = '</svg>' ] &&
    ! grep -q xxx old.svg || fail "the older file was not replaced whole"

  # A write that fails half-way (the file size limit, its signal ignored so
  # that write returns EFBIG) leaves no partial plot.
  expect_failure "trap '' XFSZ; ulimit -f 4" 'cannot write the plot to big.svg' --positions 2000 --plot big.svg
  [ ! -e big.svg ] || fail "a partial plot was left behind ($(wc -c <big.svg) bytes)"

  # Memory that runs out: the largest run under a 100 MB address space. A
  # program that cannot start under that limit at all (the sanitizers
  # reserve terabytes) skips these cases.
  limit='ulimit -v 100000'
  if (eval "$limit" && exec "$demo" --help) >/dev/null 2>&1; then
    big=(--positions 10000000 --states 3)
    # The plot is checked first: refused before the arrays are asked for.
    expect_failure "$limit" 'cannot write the plot' "${big[@]}" --plot missing-dir/x.svg
    expect_failure "$limit" 'not enough memory' "${big[@]}" --plot new.svg
    [ ! -e new.svg ] || fail "out of memory: the plot's new file was left behind"
    echo 'older contents' >kept.svg
    expect_failure "$limit" 'not enough memory' "${big[@]}" --plot kept.svg
    [ "$(cat kept.svg)" = 'older contents' ] || fail "out of memory: the older plot was changed"
  else
    echo "note: the demo cannot start under '$limit'; the out-of-memory cases are skipped"
  fi
  ;;
*)
  echo "unknown mode $mode"
  exit 1
  ;;
esac

[ "$failures" -eq 0 ] || { echo "$failures failure(s)"; exit 1; }
echo "passed"

#!/bin/sh
# Runs the tests that start the programs, wait for them or race two of
# them, in as many copies at once as there are CPUs: each copy again and
# again, each time in a new random order, until SECONDS have passed (every
# copy runs at least once). The copies take the test programs in turn, so
# that both run beside each other. Fails if any run of any copy failed,
# and shows what failed with the order it ran in.
#
#   tests/stress.sh BUILDDIR SECONDS
set -u
dir=$1
secs=$2
bound=3600
# Of each test program, every suite but those that stay inside the test
# process: a new suite is stressed unless it is named here. The browser
# tests (PageInBrowser, SurveyPage.InHeadlessChromium) start Chromium, and
# are stressed with the rest.
inprocess='Arena.*:DumpAgainstScanf.*:DumpFile.*:DumpRead.*:DumpWrite.*:Escape.*:Outbuf.*:Page.*:Parallel.*:PathInput.*:Report.*:Scan.*:SiteGraph.*'
surveyinprocess='SurveyReport.*:SurveyRank.*:SurveyDatabase.*'
programs="wendrel_tests"
[ -x "$dir/survey_tests" ] && programs="$programs survey_tests"
nprograms=$(echo $programs | wc -w)
copies=$(nproc 2>/dev/null || echo 2)
logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT
start=$(date +%s)
end=$((start + secs))
c=0
while [ "$c" -lt "$copies" ]; do
  prog=$(echo $programs | cut -d' ' -f$((c % nprograms + 1)))
  case $prog in
    survey_tests) filter="*-$surveyinprocess" ;;
    *) filter="*-$inprocess" ;;
  esac
  (
    n=0
    while [ "$n" -eq 0 ] || [ "$(date +%s)" -lt "$end" ]; do
      n=$((n + 1))
      log="$logs/run.$c.$n"
      # A seed of its own for each run, named with a failure so that its
      # order can be run again.
      seed=$(((start + c * 7919 + n * 104729) % 99999 + 1))
      echo "$prog --gtest_filter='$filter' --gtest_shuffle --gtest_random_seed=$seed" > "$log"
      # The bound is for a run that hangs, far beyond what a loaded machine
      # needs for one: a sanitized run among as many others as there are
      # CPUs, on a machine busy with other work, has taken over 15 minutes.
      timeout "$bound" "$dir/$prog" --gtest_filter="$filter" --gtest_shuffle \
        --gtest_random_seed="$seed" --gtest_brief=1 >> "$log" 2>&1
      status=$?
      if [ "$status" -eq 0 ]; then
        echo "ok $prog" >> "$logs/done"
        rm -f "$log"
      else
        # A run stopped by the bound prints nothing of its own about it.
        [ "$status" -eq 124 ] && echo "(still running after $bound s, and stopped)" >> "$log"
        echo "(exit status $status)" >> "$log"
        echo "failed $prog" >> "$logs/done"
        mv "$log" "$logs/failed.$c.$n"
      fi
    done
  ) &
  c=$((c + 1))
done
wait
runs=$(wc -l < "$logs/done")
failed=$(grep -c '^failed' "$logs/done")
echo "stress: $runs runs of $programs in $copies copies at once over $(($(date +%s) - start)) s, $failed failed"
[ "$failed" -eq 0 ] && exit 0
for f in "$logs"/failed.*; do
  echo "--- $(basename "$f")"
  cat "$f"
done
exit 1

# shellcheck shell=bash
# Sourced by the script tests that run the test command's stages: a run marks its processes with
# CORVANE_PROBE_RUN=VALUE in their environment, which every process it starts inherits.
#   processes_of VALUE   the processes of that run that have not ended, one a line
processes_of() {
  grep -lsxzF -- "CORVANE_PROBE_RUN=$1" /proc/[0-9]*/environ | sed 's|^/proc/||; s|/environ$||' || true
}

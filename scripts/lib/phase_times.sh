# Sourced by scripts/test and scripts/fuzz: `phase_done NAME` prints the wall
# time since the previous phase ended (or since this file was sourced) and
# the CPU time the processes run in that span used, so that a log of the
# whole test script shows where its time went:
#   phase build: 812 s wall, 1571 s CPU
# CPU time is that of the children this shell has waited for (their own
# children included, as each waits for its own), read from /proc.

_phase_ticks_per_s="$(getconf CLK_TCK)"

_phase_child_ticks() {
  local stat
  stat="$(</proc/$$/stat)"
  # Fields after the command name, which is in parentheses: cutime and
  # cstime are the 14th and 15th of them.
  local -a f
  read -ra f <<<"${stat##*) }"
  echo $((f[13] + f[14]))
}

_phase_wall="$SECONDS"
_phase_cpu="$(_phase_child_ticks)"

phase_done() {
  local cpu
  cpu="$(_phase_child_ticks)"
  echo "phase $1: $((SECONDS - _phase_wall)) s wall, $(((cpu - _phase_cpu) / _phase_ticks_per_s)) s CPU"
  _phase_wall="$SECONDS"
  _phase_cpu="$cpu"
}

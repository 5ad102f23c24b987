# Sourced by the launch scripts. stop_program PID: ends the program by a termination request
# (SIGTERM), as a logout does, and gives it 10 s to quit before it is killed.
stop_program() {
  if [ -n "$1" ] && kill "$1" 2>/dev/null; then
    i=0
    while kill -0 "$1" 2>/dev/null && [ $i -lt 100 ]; do sleep 0.1; i=$((i + 1)); done
    kill -9 "$1" 2>/dev/null || true
  fi
}

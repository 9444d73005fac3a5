#!/bin/sh
# Runs a test program under a window manager (openbox) on the X server of $DISPLAY, which xvfb-run
# gives it, and stops the window manager afterwards; the program's status is the script's.
openbox --sm-disable >/dev/null 2>&1 &
manager=$!
"$@"
status=$?
kill "$manager" 2>/dev/null
wait "$manager" 2>/dev/null
exit "$status"

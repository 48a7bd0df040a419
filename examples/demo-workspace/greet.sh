#!/bin/sh
# Prints a greeting for every name on the command line.
for name in "$@"; do
  echo "Helo, $name!"
done

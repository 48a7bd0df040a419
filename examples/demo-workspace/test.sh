#!/bin/sh
# The project's test: greet.sh must greet each name on a line of its own.
out=$(sh greet.sh Ada Linus)
expected='Hello, Ada!
Hello, Linus!'
if [ "$out" = "$expected" ]; then
  echo "ok - greet.sh greets everyone"
else
  echo "not ok - greet.sh printed:"
  echo "$out"
  exit 1
fi

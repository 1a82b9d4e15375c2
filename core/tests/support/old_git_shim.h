// A stand-in for git 2.37, put first on PATH: it says it is 2.37 and, like
// it, does not know "merge-tree --write-tree"; everything else goes to the
// real git.
#pragma once

namespace quorval::test {

inline constexpr char const* kGit237Shim = R"(#!/bin/sh
if [ "$1" = "--version" ]; then echo "git version 2.37.0"; exit 0; fi
for a in "$@"; do
  if [ "$a" = "--write-tree" ]; then echo "error: unknown option \`write-tree'" >&2; exit 129; fi
done
exec /usr/bin/git "$@"
)";

} // namespace quorval::test

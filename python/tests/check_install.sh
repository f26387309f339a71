#!/usr/bin/env bash
# Installs the Python module (its install component alone) under a scratch DESTDIR at the build's
# own prefix, and checks that it lands in a folder that the Python itself searches for that prefix
# and imports from there.
#
#   check_install.sh PYTHON BUILD_DIR PREFIX INSTALL_DIR
set -euo pipefail
python=$1 build=$2 prefix=$3 dir=$4
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
DESTDIR=$scratch cmake --install "$build" --component distmatrix_python >/dev/null
target=$prefix/$dir
ls "$scratch$target"/distmatrix.*.so >/dev/null
# Where this Python looks for the prefix's modules (the folder must be one of them, unless the
# prefix is one that it does not search at all).
if "$python" -c 'import os, sys; p = sys.argv[1]; sys.exit(0 if any(os.path.abspath(e).startswith(p + os.sep) for e in sys.path if e) else 1)' "$prefix"; then
    "$python" -c 'import os, sys; sys.exit(0 if sys.argv[1] in map(os.path.abspath, sys.path) else 1)' "$target" || {
        echo "$target is not on the search path of $python" >&2
        exit 1
    }
fi
PYTHONPATH=$scratch$target "$python" -c 'import distmatrix; print(distmatrix.column_block(10))'

# Sourced by the scripts that build (test.sh, run.sh, fuzz.sh): every build folder is generated
# for Ninja and compiles through ccache. Source it from the checkout's root folder.
#
# The compiler cache lives in the user's cache folder (~/.cache/ccache, or CCACHE_DIR), so a
# second run on the same machine is warm; paths under the checkout are hashed relative to it and
# the working folder is left out of the hash, so a clone in another folder finds the same
# entries. `ccache -C` empties it (`ccache -s` shows its size and hit rate).
# The test programs precompile their common headers (cmake/TestPch.cmake); ccache caches those
# .gch files and the compiles that use them when its sloppiness allows for precompiled headers.
export CCACHE_DIR="${CCACHE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/ccache}"
export CCACHE_BASEDIR="$PWD"
export CCACHE_NOHASHDIR=1
export CCACHE_SLOPPINESS="pch_defines,time_macros,include_file_mtime,include_file_ctime"

# qv_configure FOLDER SOURCE [CMAKE ARGS...]: configures FOLDER for Ninja with the compiler cache,
# quietly. A folder an earlier version of the scripts configured for make is made afresh: CMake
# cannot change a folder's generator.
qv_configure() {
    local folder="$1" source="$2"
    shift 2
    if [ -f "$folder/CMakeCache.txt" ] &&
        ! grep -qx 'CMAKE_GENERATOR:INTERNAL=Ninja' "$folder/CMakeCache.txt"; then
        echo "$folder was configured for another generator: configuring it afresh for Ninja"
        rm -rf "$folder"
    fi
    cmake -G Ninja --no-warn-unused-cli -S "$source" -B "$folder" \
        -DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache "$@" > /dev/null
}

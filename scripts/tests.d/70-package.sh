#!/usr/bin/env bash
# The Debian package: built from the build tree, checked by lintian,
# desktop-file-validate and appstreamcli, unpacked into a temporary root
# (never installed here), its program's hardening checked with readelf and the
# program started from that root under Xvfb.
set -euo pipefail
cd "$(dirname "$0")/../.."
build="${ZELVO_BUILD_DIR:-build}"
deb="$build/zelvo-video-converter_0.1.0_amd64.deb"
id=com.zelvo.videoconverter
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "70-package: $*" >&2; exit 1; }
for tool in dpkg-shlibdeps lintian desktop-file-validate appstreamcli xvfb-run xdotool xprop python3; do
  command -v "$tool" >/dev/null || fail "$tool is missing (scripts/setup.sh installs it)"
done

rm -f "$deb"
cmake --build "$build" --target package >"$work/cpack.log" 2>&1 || { cat "$work/cpack.log"; fail "cpack failed"; }
[[ -f $deb ]] || fail "cpack did not write $deb"
echo "package: $deb, $(stat -c %s "$deb") bytes"

rc=0
report=$(lintian --fail-on error,warning --display-info "$deb" 2>&1) || rc=$?
grep -v 'running with root privileges' <<<"$report" || true
((rc == 0)) || fail "lintian reports errors or warnings"
# Its hardening tags are only informational, so they are looked for here.
! grep -q ': hardening-' <<<"$report" || fail "lintian finds the program not hardened"

# The control fields: dpkg-shlibdeps' libraries plus the tools and the
# GStreamer plugins that are run or loaded rather than linked.
[[ $(dpkg-deb -f "$deb" Package Version Architecture) == \
   $'Package: zelvo-video-converter\nVersion: 0.1.0\nArchitecture: amd64' ]] || fail "control fields"
depends=", $(dpkg-deb -f "$deb" Depends),"
for dep in ffmpeg, gstreamer1.0-libav, gstreamer1.0-plugins-bad, gstreamer1.0-gl, \
           'libwebkit2gtk-4.1-0 (' 'libgtk-3-0 (' 'libc6 ('; do
  [[ $depends == *", $dep"* ]] || fail "Depends lacks $dep: $depends"
done

# apt resolves every dependency on this Debian (a simulation: nothing is
# installed; --reinstall keeps it a full run where the package already is).
simulation=$(apt-get install -s --reinstall -o Debug::NoLocking=1 "$(realpath "$deb")" 2>&1) || true
grep -q '^Inst zelvo-video-converter ' <<<"$simulation" ||
  fail "apt-get cannot install the package: $simulation"

root=$(realpath "$work")/root
dpkg-deb -x "$deb" "$root"

# Exactly these files: the product program (not the automation build, the
# command host, the tests or a copy of ffmpeg), links, entry, icons, docs.
diff -u - <(cd "$root" && find . -not -type d -printf '%y %P %l\n' | sort) <<EOF2 || fail "package contents"
f usr/lib/zelvo-video-converter/zelvo-video-converter 
f usr/share/applications/$id.desktop 
f usr/share/doc/zelvo-video-converter/changelog.gz 
f usr/share/doc/zelvo-video-converter/copyright 
f usr/share/icons/hicolor/128x128/apps/$id.png 
f usr/share/icons/hicolor/256x256/apps/$id.png 
f usr/share/icons/hicolor/32x32/apps/$id.png 
f usr/share/man/man1/zelvo-video-converter.1.gz 
f usr/share/metainfo/$id.metainfo.xml 
l usr/bin/zelvo-video-converter ../lib/zelvo-video-converter/zelvo-video-converter
l usr/lib/zelvo-video-converter/resources/ffmpeg/ffmpeg ../../../../bin/ffmpeg
l usr/lib/zelvo-video-converter/resources/ffmpeg/ffprobe ../../../../bin/ffprobe
EOF2
# Once installed, the links reach the program and Debian's tools.
for link in usr/bin/zelvo-video-converter usr/lib/zelvo-video-converter/resources/ffmpeg/{ffmpeg,ffprobe}; do
  target=$(realpath -ms "/$(dirname "$link")/$(readlink "$root/$link")")
  case $link in
    usr/bin/*) want=/usr/lib/zelvo-video-converter/zelvo-video-converter ;;
    *) want=/usr/bin/${link##*/} ;;
  esac
  [[ $target == "$want" ]] || fail "/$link leads to $target, not $want"
done
build_id() { readelf -n "$1" | sed -n 's/.*Build ID: //p'; }
program="$root/usr/lib/zelvo-video-converter/zelvo-video-converter"
[[ -n $(build_id "$program") && $(build_id "$program") == $(build_id "$build/zelvo-video-converter") ]] ||
  fail "the packaged program is not build/zelvo-video-converter"
# The section list is read whole first: grep -q leaves at its first match,
# and readelf, still writing, would die of SIGPIPE and make the check pass.
sections=$(readelf -S "$program")
! grep -q '\.debug_' <<<"$sections" || fail "the packaged program is not stripped"

# Hardened as Debian hardens its packages: a position-independent executable,
# its relocations all done at start and then made read-only (BIND_NOW,
# RELRO), the stack protector and glibc's checked string and print functions.
# The unstripped build (the same program) shows in its debug data that every
# part was compiled with the stack protector and with stack clash and
# control-flow protection. The x86 IBT/SHSTK property cannot be had on
# Debian 12: glibc's start files lack it, so the linker leaves it off. The
# command host, not packaged, reads the same untrusted input.
hardened() {
  local file=$1 unstripped=$2 what=$3 header dynamic segments symbols producers flag
  header=$(readelf -hW "$file")
  dynamic=$(readelf -dW "$file")
  segments=$(readelf -lW "$file")
  grep -Eq '^ +Type: +DYN \(Position-Independent Executable file\)' <<<"$header" ||
    fail "$what is not a position-independent executable"
  grep -Eq '\(FLAGS\) +([A-Z_]+ )*BIND_NOW( |$)' <<<"$dynamic" || fail "$what lacks BIND_NOW"
  for flag in NOW PIE; do
    grep -Eq "\\(FLAGS_1\\) +Flags:( [A-Z_]+)* $flag( |\$)" <<<"$dynamic" || fail "$what lacks the $flag flag"
  done
  grep -Eq '^ +GNU_RELRO ' <<<"$segments" || fail "$what has no GNU_RELRO segment"
  symbols=$(readelf --dyn-syms -W "$file" | awk '$7 == "UND" {print $8}')
  grep -Eq '^__stack_chk_fail(@|$)' <<<"$symbols" || fail "$what has no stack protector"
  grep -Eq '^__[a-z0-9_]+_chk(@|$)' <<<"$symbols" || fail "$what calls no fortified function"
  producers=$(readelf --debug-dump=info --dwarf-depth=1 "$unstripped" | grep DW_AT_producer || true)
  [[ -n $producers ]] || return 0  # a build without debug data
  for flag in '-fstack-protector-strong' '-fstack-clash-protection' '-fcf-protection(=full)?'; do
    ! grep -Evq -- " $flag( |$)" <<<"$producers" || fail "$what has parts compiled without ${flag%%(*}"
  done
}
hardened "$program" "$build/zelvo-video-converter" "the packaged program"
hardened "$build/zelvo-command-host" "$build/zelvo-command-host" "the command host"

for size in 32 128 256; do
  png="$root/usr/share/icons/hicolor/${size}x${size}/apps/$id.png"
  got=$(python3 -c 'import struct,sys; print("%dx%d" % struct.unpack(">II", open(sys.argv[1],"rb").read()[16:24]))' "$png")
  [[ $got == "${size}x${size}" ]] || fail "$png is $got"
done

desktop="$root/usr/share/applications/$id.desktop"
report=$(desktop-file-validate "$desktop" 2>&1) && [[ -z $report ]] || fail "desktop-file-validate: $report"
entry() { sed -n "s/^$1=//p" "$desktop"; }
[[ $(entry Name) == "Zelvo Video Converter" ]] || fail "desktop Name: $(entry Name)"
[[ -L "$root/usr/bin/$(entry Exec)" ]] || fail "desktop Exec $(entry Exec) is not in /usr/bin"
[[ $(entry Icon) == "$id" ]] || fail "desktop Icon: $(entry Icon)"
appstreamcli validate --no-net --strict "$root/usr/share/metainfo/$id.metainfo.xml"
appstreamcli validate-tree --no-net --strict "$root"

# The window: the resource links pointed at a recorder that runs the system's
# tools, so the runs from the resource folder are seen.
res="$root/usr/lib/zelvo-video-converter/resources/ffmpeg"
ln -sfn "$PWD/packaging/tests/record-tool.sh" "$res/ffmpeg"
ln -sfn "$PWD/packaging/tests/record-tool.sh" "$res/ffprobe"
mkdir "$work/tmp"
TMPDIR="$work/tmp" ZELVO_TOOL_CALLS="$work/tool-calls.log" GSETTINGS_BACKEND=memory NO_AT_BRIDGE=1 \
  timeout 120 xvfb-run -a -s "-screen 0 1280x1024x24" \
  bash packaging/tests/window-check.sh "$root" "$(entry StartupWMClass)" "$work"
echo "70-package: passed"

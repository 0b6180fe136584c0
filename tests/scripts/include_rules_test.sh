#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The rules between the kit's folders, read from the #include lines:
# - padlink's command folders (tools/padlink/*/ but common/) include from their
#   own folder and common/ only, and common/ includes no command folder;
# - the library (serial/, driver/, include/) includes nothing from support/,
#   peripheral/, tools/ or tests/, serial/ nothing from driver/, and neither
#   serial/ nor driver/ anything from demo/;
# - demo/ (streamprobe) includes nothing from the library or tools/.
# The script reads no build file, so it knows no include folder: a quoted
# include reaches the file of that path beside the includer if there is one
# ("./" and "../" taken from there), else, as an include in angle brackets
# does, every file of the tree whose path ends with it; a name that may reach
# a forbidden file is reported.
# usage: include_rules_test.sh SOURCE_DIR
set -euo pipefail
cd "${1:?usage: include_rules_test.sh SOURCE_DIR}"

# includer's folder, then the folders it may not include from
rules='serial driver demo support peripheral tools tests
driver demo support peripheral tools tests
include support peripheral tools tests
demo serial driver include tools'

sources=$(find serial driver include demo support peripheral standins tools tests -type f \
               \( -name '*.h' -o -name '*.hpp' -o -name '*.c' -o -name '*.cpp' \) | sort)
checked=$(grep -E '^(serial|driver|include|demo|tools/padlink)/' <<<"$sources")

# shellcheck disable=SC2086 # one argument per file
grep -HnE '^[[:space:]]*#[[:space:]]*include[[:space:]]*["<]' $checked |
awk -v rules="$rules" -v sources="$sources" '
    function top(path,    part) {
        split(path, part, "/")
        return part[1]
    }
    # "padlink/NAME" for a file in a folder of tools/padlink, else its top folder
    function folder(path,    part) {
        split(path, part, "/")
        return path ~ /^tools\/padlink\/[^\/]+\// ? "padlink/" part[3] : part[1]
    }
    # "a/b/../c/./d.h" as "a/c/d.h"
    function normalised(path,    part, n, i, kept, k, out) {
        n = split(path, part, "/")
        k = 0
        for (i = 1; i <= n; i++) {
            if (part[i] == "." || part[i] == "") continue
            if (part[i] == ".." && k > 0 && kept[k] != "..") { k--; continue }
            kept[++k] = part[i]
        }
        out = ""
        for (i = 1; i <= k; i++) out = out (i > 1 ? "/" : "") kept[i]
        return out
    }
    function broken(includer, target,    from, to) {
        from = folder(includer)
        to = folder(target)
        if (from ~ /^padlink\// && to ~ /^padlink\// && to != from && to != "padlink/common")
            return from == "padlink/common" ? "tools/padlink/common/ includes no command folder" \
                                            : "tools/" from "/ includes from its own folder and common/ only"
        if (forbidden[top(includer) " " top(target)])
            return top(includer) "/ includes nothing from " top(target) "/"
        return ""
    }
    BEGIN {
        n = split(rules, line, "\n")
        for (i = 1; i <= n; i++) {
            m = split(line[i], word, " ")
            for (j = 2; j <= m; j++) forbidden[word[1] " " word[j]] = 1
        }
        count = split(sources, file, "\n")
        for (i = 1; i <= count; i++) exists[file[i]] = 1
    }
    {
        split($0, field, ":")
        includer = field[1]
        text = $0
        sub(/^[^#]*#[[:space:]]*include[[:space:]]*/, "", text)
        quotedForm = substr(text, 1, 1) == "\""
        name = substr(text, 2)
        sub(quotedForm ? "\".*$" : ">.*$", "", name)
        lines++
        beside = includer
        sub(/[^\/]*$/, "", beside)
        here = normalised(beside name)
        besideIt = quotedForm && exists[here]
        if (!besideIt) { # from some include folder: what follows the leading "../" ends the path
            name = normalised(name)
            while (substr(name, 1, 3) == "../") name = substr(name, 4)
        }
        for (i = 1; i <= count; i++) {
            target = file[i]
            if (besideIt) {
                if (target != here) continue
            } else if (target != name && substr(target, length(target) - length(name)) != "/" name) {
                continue
            }
            reason = broken(includer, target)
            if (reason != "") {
                printf "include rule broken: %s:%s includes \"%s\" (%s): %s\n", includer, field[2], name, target, reason
                failures++
            }
        }
    }
    END {
        if (lines == 0) { print "no #include lines found: is this the kit'"'"'s source folder?"; exit 1 }
        if (failures) exit 1
        printf "%d includes follow the rules between folders\n", lines
    }'

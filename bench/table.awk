# The table of `./hyl bench`, read from the CSV files its benchmark executables wrote (one file per
# executable, named after it). A benchmark is GROUP/FIGURE[/ARGUMENTS]; the one labelled "anchor"
# is what the figures of its group with the same arguments in the same file are set beside, as
# rate / anchor's rate. A figure labelled "goal X" must reach a ratio of at least X. A benchmark that
# counts no rate (a key generation, a whole run) shows its time per iteration instead.

function rate(row) { return row[7] != "" ? row[7] : row[6] }
function failed(row) { return row[9] == "true" }
function timed(row, seconds) {
    seconds = row[3] * (row[5] == "ns" ? 1e-9 : row[5] == "us" ? 1e-6 : row[5] == "ms" ? 1e-3 : 1)
    return seconds >= 1 ? sprintf("%.2f s", seconds) : sprintf("%.1f ms", seconds * 1e3)
}
function goalOf(label) { return label ~ /^goal [0-9]+(\.[0-9]+)?$/ ? substr(label, 6) + 0 : "" }
function shown(r, bytes) { return bytes ? sprintf("%.2f GB/s", r / 1e9) : sprintf("%.0f /s", r) }
function executable(path) { sub(/^.*\//, "", path); sub(/\.csv$/, "", path); return path }
function line(figure, figureRate, anchorShown, anchorRate, ratioShown, goalShown, verdictShown, text) {
    text = sprintf("%-50s %13s  %-32s %13s %7s %6s  %s", figure, figureRate, anchorShown, anchorRate, ratioShown,
        goalShown, verdictShown)
    sub(/ +$/, "", text)
    print text
}

BEGIN { FS = "," }

/^"/ {
    n = split($0, row, ",")
    name = row[1]; gsub(/"/, "", name)
    gsub(/\/(real|manual)_time/, "", name); gsub(/\/iterations:[0-9]+/, "", name)
    label = row[8]; gsub(/"/, "", label)
    split(name, part, "/"); group = part[1]
    key = name; sub(/^[^\/]*\/[^\/]*/, "", key); key = FILENAME SUBSEP group key
    if (failed(row)) {
        message = row[10]; gsub(/"/, "", message)
        count++; files[count] = FILENAME; names[count] = name; failures[count] = message
        next
    }
    if (rate(row) == "") {
        count++; files[count] = FILENAME; names[count] = name; times[count] = timed(row); goals[count] = goalOf(label)
        next
    }
    if (label == "anchor") {
        if (key in anchor) {
            twice[FILENAME] = twice[FILENAME] " " name
        }
        anchor[key] = rate(row); anchorName[key] = name
        next
    }
    count++; files[count] = FILENAME; names[count] = name; keys[count] = key; rates[count] = rate(row)
    bytes[count] = row[7] == ""
    goals[count] = goalOf(label)
}

END {
    print ""
    line("figure", "rate", "anchor", "rate", "ratio", "goal", "verdict")
    for (i = 1; i <= count; i++) {
        if (files[i] != shownFile) {
            shownFile = files[i]
            printf "== %s\n", executable(shownFile)
            if (shownFile in twice) {
                printf "   (more than one anchor for%s: each figure is set beside the last)\n", twice[shownFile]
            }
        }
        k = keys[i]; goal = goals[i] == "" ? "-" : sprintf("%.2fx", goals[i])
        if (i in failures) {
            line(names[i], "-", "-", "-", "-", goal, "failed: " failures[i])
        } else if (i in times) {
            line(names[i], times[i], "-", "-", "-", goal, goals[i] == "" ? "" : "no rate") # a goal needs a rate
        } else if (k in anchor) {
            ratio = rates[i] / anchor[k]
            verdict = goals[i] == "" ? "" : ratio >= goals[i] ? "met" : "NOT MET"
            line(names[i], shown(rates[i], bytes[i]), anchorName[k], shown(anchor[k], bytes[i]),
                sprintf("%.2fx", ratio), goal, verdict)
        } else {
            line(names[i], shown(rates[i], bytes[i]), "-", "-", "-", goal, goals[i] == "" ? "" : "no anchor")
        }
    }
}

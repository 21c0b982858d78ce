# The table of `./hyl bench`, read from the CSV files its benchmark executables wrote (one file per
# executable, named after it). A benchmark is GROUP/FIGURE[/ARGUMENTS]; the one labelled "anchor"
# is what the figures of its group with the same arguments in the same file are set beside, as
# rate / anchor's rate. A figure labelled "goal X" must reach a ratio of at least X. A benchmark that
# counts no rate (a key generation, a whole run) shows its time per iteration instead. Rows of one
# name in one file are rounds of it (an executable may register its benchmarks round after round,
# so a figure and its anchor take turns): each rate and time is the median of its rounds, and a
# figure with a failed round shows as failed.

function rate(row) { return row[7] != "" ? row[7] : row[6] }
function failed(row) { return row[9] == "true" }
function secondsOf(row) { return row[3] * (row[5] == "ns" ? 1e-9 : row[5] == "us" ? 1e-6 : row[5] == "ms" ? 1e-3 : 1) }
function timed(seconds) { return seconds >= 1 ? sprintf("%.2f s", seconds) : sprintf("%.1f ms", seconds * 1e3) }
# The median of a list of numbers, each preceded by a space.
function median(list, n, v, i, j, t) {
    n = split(list, v, " ")
    for (i = 2; i <= n; i++) {
        t = v[i] + 0
        for (j = i - 1; j >= 1 && v[j] + 0 > t; j--) {
            v[j + 1] = v[j]
        }
        v[j + 1] = t
    }
    return n % 2 ? v[(n + 1) / 2] + 0 : (v[n / 2] + v[n / 2 + 1]) / 2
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
    if (label == "anchor" && !failed(row)) {
        if (key in anchorName && anchorName[key] != name) {
            twice[FILENAME] = twice[FILENAME] " " name
            anchor[key] = ""
        }
        anchor[key] = anchor[key] " " rate(row); anchorName[key] = name
        next
    }
    id = FILENAME SUBSEP name
    if (!(id in slot)) {
        count++; slot[id] = count; files[count] = FILENAME; names[count] = name; keys[count] = key
    }
    i = slot[id]
    if (goalOf(label) != "") {
        goals[i] = goalOf(label) # a failed round carries no label
    }
    if (++roundsOf[i] > rounds[FILENAME]) {
        rounds[FILENAME] = roundsOf[i]
    }
    if (failed(row)) {
        message = row[10]; gsub(/"/, "", message)
        failures[i] = message
    } else if (rate(row) == "") {
        times[i] = times[i] " " secondsOf(row)
    } else {
        rates[i] = rates[i] " " rate(row); bytes[i] = row[7] == ""
    }
}

END {
    print ""
    line("figure", "rate", "anchor", "rate", "ratio", "goal", "verdict")
    for (i = 1; i <= count; i++) {
        if (files[i] != shownFile) {
            shownFile = files[i]
            printf "== %s\n", executable(shownFile)
            if (rounds[shownFile] > 1) {
                printf "   (each rate and time the median of its rounds, at most %d)\n", rounds[shownFile]
            }
            if (shownFile in twice) {
                printf "   (more than one anchor for%s: each figure is set beside the last)\n", twice[shownFile]
            }
        }
        k = keys[i]; goal = goals[i] == "" ? "-" : sprintf("%.2fx", goals[i])
        if (i in failures) {
            line(names[i], "-", "-", "-", "-", goal, "failed: " failures[i])
        } else if (i in times) {
            line(names[i], timed(median(times[i])), "-", "-", "-", goal, goals[i] == "" ? "" : "no rate") # a goal needs a rate
        } else if (k in anchor) {
            ratio = median(rates[i]) / median(anchor[k])
            verdict = goals[i] == "" ? "" : ratio >= goals[i] ? "met" : "NOT MET"
            line(names[i], shown(median(rates[i]), bytes[i]), anchorName[k], shown(median(anchor[k]), bytes[i]),
                sprintf("%.2fx", ratio), goal, verdict)
        } else {
            line(names[i], shown(median(rates[i]), bytes[i]), "-", "-", "-", goal, goals[i] == "" ? "" : "no anchor")
        }
    }
}

# One message on standard input (formail -s starts this once per message); it is copied to
# standard output unless its first Received: header is dated more than age days before
# today. Run as: mawk -v today=DAYNUMBER -v age=DAYS -f formail_keep.awk
# Dates are calendar days as written (the zone is not applied), counted as Julian day
# numbers; a message without a readable first Received: date stays.

function day_number(y, m, d,    a) {
    a = int((m - 14) / 12)
    return d - 32075 + int(1461 * (y + 4800 + a) / 4) + int(367 * (m - 2 - 12 * a) / 12) \
        - int(3 * int((y + 4900 + a) / 100) / 4)
}

# 1 when the date text (what follows the first ";" of the header) is older than age days.
function expired(text,    f, n, i, m, d, y) {
    gsub(/[\t,]/, " ", text)
    n = split(text, f, " ")
    i = (f[1] ~ /^[A-Za-z]/) ? 2 : 1        # a weekday in front
    if (n < i + 2) return 0
    d = f[i] + 0
    m = index("JanFebMarAprMayJunJulAugSepOctNovDec", f[i + 1])
    y = f[i + 2] + 0
    if (d < 1 || d > 31 || m == 0 || (m - 1) % 3 != 0 || y < 1) return 0
    if (y < 100) y += (y <= 60 ? 2000 : 1900)
    return today - day_number(y, (m + 2) / 3, d) > age
}

{ lines[NR] = $0 }

END {
    # The first Received: field of the header, its continuation lines joined.
    field = ""
    for (i = 2; i <= NR && lines[i] != ""; i++) {
        if (lines[i] ~ /^Received:/) {
            field = lines[i]
            for (j = i + 1; j <= NR && lines[j] ~ /^[ \t]/; j++) field = field " " lines[j]
            break
        }
    }
    at = index(field, ";")
    if (at > 0 && expired(substr(field, at + 1))) exit
    for (i = 1; i <= NR; i++) print lines[i]
}

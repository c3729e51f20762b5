#!/usr/bin/env python3
"""Second step of scripts/tidy.sh --fix: comments name what was renamed by the new name.

clang-tidy renames the code but not the comments that mention it ("userId is
numeric", "/*unstartedPastGrace=*/true"). This reads the renames from the
working tree's diff and makes them in the comments of every C++ file too,
for names that cannot be ordinary words (a capital inside, as in userId or
gStartMu) and that no longer name anything in the code: a name that other
code still uses (a field the design names, a JSON key) is left alone, and so
is anything in quotes or backticks inside a comment.
"""
import re
import subprocess

IDENT = r"[A-Za-z_][A-Za-z0-9_]*"


def git(*args):
    return subprocess.run(["git", *args], capture_output=True, text=True, check=True).stdout


def norm(name):
    return name.replace("_", "").lower()


def renames():
    """(old, new) pairs from the word diff of the working tree."""
    out = git("diff", "--word-diff=porcelain", "-U0", "--word-diff-regex=" + IDENT, "--", "*.cpp", "*.h")
    lines = out.split("\n")
    pairs = set()
    for before, after in zip(lines, lines[1:]):
        if not (before.startswith("-") and after.startswith("+")) or before.startswith("---"):
            continue
        olds, news = re.findall(IDENT, before[1:]), re.findall(IDENT, after[1:])
        if len(olds) != len(news):
            continue
        for old, new in zip(olds, news):
            if old == new or not re.search(r"[a-z][A-Z]|[A-Za-z]_[A-Za-z]", old):
                continue
            if norm(new) in (norm(old), "k" + norm(old), "g" + norm(old)):
                pairs.add((old, new))
    return pairs


def scan(text):
    """The comment spans and the code (string and character literals blanked)
    of a C++ file: //, /* */, "...", '...' and raw strings R"d(...)d"."""
    comments, code, i, n = [], [], 0, len(text)
    while i < n:
        c = text[i]
        if text.startswith("//", i):
            end = text.find("\n", i)
            end = n if end < 0 else end
            comments.append((i, end))
            i = end
        elif text.startswith("/*", i):
            end = text.find("*/", i + 2)
            end = n if end < 0 else end + 2
            comments.append((i, end))
            i = end
        elif c == '"' and i > 0 and text[i - 1] == "R" and not (i > 1 and (text[i - 2].isalnum() and text[i - 2] not in "uUL8" or text[i - 2] == "_")):
            open_paren = text.find("(", i)
            delim = text[i + 1:open_paren]
            end = text.find(")" + delim + '"', open_paren)
            end = n if end < 0 else end + len(delim) + 2
            code.append(" ")
            i = end
        elif c in "\"'" and not (c == "'" and i > 0 and text[i - 1].isalnum()):
            j = i + 1
            while j < n and text[j] != c and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            code.append(" ")
            i = j + 1
        else:
            code.append(c)
            i += 1
    return comments, "".join(code)


def main():
    pairs = renames()
    if not pairs:
        return
    files = [f for f in git("ls-files", "--", "*.cpp", "*.h").split("\n") if f]
    texts = {f: open(f, encoding="utf-8").read() for f in files}
    scanned = {f: scan(t) for f, t in texts.items()}
    # A name still used by code somewhere keeps its mentions in comments.
    still = set()
    for _, code in scanned.values():
        still.update(re.findall(IDENT, code))
    table = {old: new for old, new in pairs if old not in still}
    if not table:
        return
    word = re.compile(r"\b(" + "|".join(map(re.escape, sorted(table, key=len, reverse=True))) + r")\b")
    quoted = re.compile(r'("[^"]*"|`[^`]*`)')

    def fix_comment(text):
        parts = quoted.split(text)
        return "".join(p if i % 2 else word.sub(lambda m: table[m.group(1)], p) for i, p in enumerate(parts))

    for f, text in texts.items():
        comments, _ = scanned[f]
        out, last = [], 0
        for begin, end in comments:
            out.append(text[last:begin])
            out.append(fix_comment(text[begin:end]))
            last = end
        out.append(text[last:])
        fixed = "".join(out)
        if fixed != text:
            with open(f, "w", encoding="utf-8") as dest:
                dest.write(fixed)


if __name__ == "__main__":
    main()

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


def split_line(line):
    """(code, comment) of one line: the comment is what follows // outside a
    string or character literal; /* */ comments on the line go to comment too."""
    code, comment, i, quote = [], [], 0, None
    while i < len(line):
        c = line[i]
        if quote:
            code.append(c)
            if c == "\\" and i + 1 < len(line):
                code.append(line[i + 1])
                i += 1
            elif c == quote:
                quote = None
        elif c in "\"'":
            quote = c
            code.append(c)
        elif line.startswith("//", i):
            comment.append(line[i:])
            break
        elif line.startswith("/*", i):
            end = line.find("*/", i + 2)
            end = len(line) if end < 0 else end + 2
            comment.append(line[i:end])
            code.append(" ")
            i = end
            continue
        else:
            code.append(c)
        i += 1
    return "".join(code), comment


def strip_literals(code):
    return re.sub(r'"(\\.|[^"\\])*"|\'(\\.|[^\'\\])*\'', " ", code)


def main():
    pairs = renames()
    if not pairs:
        return
    files = [f for f in git("ls-files", "--", "*.cpp", "*.h").split("\n") if f]
    texts = {f: open(f, encoding="utf-8").read() for f in files}
    # A name still used by code somewhere keeps its mentions in comments.
    still = set()
    for text in texts.values():
        for line in text.split("\n"):
            still.update(re.findall(IDENT, strip_literals(split_line(line)[0])))
    table = {old: new for old, new in pairs if old not in still}
    if not table:
        return
    word = re.compile(r"\b(" + "|".join(map(re.escape, sorted(table, key=len, reverse=True))) + r")\b")
    quoted = re.compile(r'("[^"]*"|`[^`]*`)')

    def fix_comment(text):
        parts = quoted.split(text)
        return "".join(p if i % 2 else word.sub(lambda m: table[m.group(1)], p) for i, p in enumerate(parts))

    for f, text in texts.items():
        lines = text.split("\n")
        changed = False
        for n, line in enumerate(lines):
            _, comments = split_line(line)
            for comment in comments:
                fixed = fix_comment(comment)
                if fixed != comment:
                    line = line.replace(comment, fixed, 1)
                    changed = True
            lines[n] = line
        if changed:
            with open(f, "w", encoding="utf-8") as out:
                out.write("\n".join(lines))


if __name__ == "__main__":
    main()

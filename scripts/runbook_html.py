#!/usr/bin/env python3
"""Writes the runbook (deploy/runbook.md) as one HTML page, the form that the alerts' links open:
deploy/prometheus/consoles/tz61-runbook.html, which Prometheus serves from its consoles
directory at /consoles/tz61-runbook.html. Each "## Alert" section gets the anchor id of the alert's
name in lower case (#tz61statsdown), the anchor the rules' runbook_url annotations end with.

The runbook uses a small part of Markdown: "#" and "##" headings, paragraphs, `code`, **bold** and
[text](url) links; that is what this converts. The page holds no "{{", so Prometheus's template
engine passes it through unchanged.

Usage: scripts/runbook_html.py [deploy/runbook.md] > deploy/prometheus/consoles/tz61-runbook.html
       scripts/runbook_html.py --check   (status 1 when the committed page differs)
"""

import html
import os
import re
import sys

SOURCE = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
MARKDOWN = os.path.join(SOURCE, "deploy", "runbook.md")
PAGE = os.path.join(SOURCE, "deploy", "prometheus", "consoles", "tz61-runbook.html")

STYLE = """body { font-family: sans-serif; max-width: 52em; margin: 2em auto; padding: 0 1em; line-height: 1.45;
       color: #1d1d1d; }
h1 { border-bottom: 2px solid #ccc; padding-bottom: .2em; }
h2 { margin-top: 1.8em; border-bottom: 1px solid #ddd; }
h2:target { background: #fff3c4; }
code { background: #f2f2f2; padding: 0 .2em; border-radius: 3px; }
nav a { margin-right: .8em; white-space: nowrap; }"""


def inline(text):
    """Escapes text and converts `code`, **bold** and [text](url)."""
    out = []
    for i, part in enumerate(re.split(r"(`[^`]*`)", text)):
        if i % 2:
            out.append(f"<code>{html.escape(part[1:-1], quote=False)}</code>")
            continue
        part = html.escape(part, quote=False)
        part = re.sub(r"\*\*([^*]+)\*\*", r"<strong>\1</strong>", part)
        part = re.sub(r"\[([^\]]+)\]\(([^)\s]+)\)", lambda m: f'<a href="{html.escape(m.group(2))}">{m.group(1)}</a>',
                      part)
        out.append(part)
    return "".join(out)


def convert(markdown):
    title = "tz61-stats runbook"
    blocks, paragraph, sections = [], [], []

    def flush():
        if paragraph:
            blocks.append(f"<p>{inline(' '.join(paragraph))}</p>")
            paragraph.clear()

    for line in markdown.splitlines():
        if line.startswith("## "):
            flush()
            name = line[3:].strip()
            sections.append(name)
            blocks.append(f'<h2 id="{html.escape(name.lower())}">{inline(name)}</h2>')
        elif line.startswith("# "):
            flush()
            title = line[2:].strip()
        elif not line.strip():
            flush()
        else:
            paragraph.append(line.strip())
    flush()
    nav = " ".join(f'<a href="#{html.escape(s.lower())}">{html.escape(s)}</a>' for s in sections)
    return ("<!doctype html>\n"
            "<!-- Made by scripts/runbook_html.py from deploy/runbook.md; edit that and run the script. -->\n"
            f'<html lang="en">\n<head>\n<meta charset="utf-8">\n<title>{html.escape(title)}</title>\n'
            f"<style>\n{STYLE}\n</style>\n</head>\n<body>\n<h1>{html.escape(title)}</h1>\n"
            f"<nav>{nav}</nav>\n" + "\n".join(blocks) + "\n</body>\n</html>\n")


def main():
    args = sys.argv[1:]
    check = "--check" in args
    args = [a for a in args if a != "--check"]
    with open(args[0] if args else MARKDOWN, encoding="utf-8") as f:
        page = convert(f.read())
    if "{{" in page:
        sys.exit("runbook_html: the runbook holds '{{', which Prometheus would read as a template")
    if not check:
        sys.stdout.write(page)
        return
    with open(PAGE, encoding="utf-8") as f:
        if f.read() != page:
            sys.exit(f"runbook_html: {os.path.relpath(PAGE, SOURCE)} differs from deploy/runbook.md: "
                     "run scripts/runbook_html.py > deploy/prometheus/consoles/tz61-runbook.html")
    print(f"{os.path.relpath(PAGE, SOURCE)} is deploy/runbook.md as HTML")


if __name__ == "__main__":
    main()

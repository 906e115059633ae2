"""A fresh install into a temporary prefix: the programs under their
installed names, the bundled maps, and documentation whose every relative
link resolves inside the install.

Run by CTest, which sets VELSORK_BINARY_DIR, VELSORK_SOURCE_DIR,
VELSORK_CMAKE and VELSORK_VERSION.
"""

import os
import pathlib
import re
import shutil
import subprocess

import pytest

BUILD = pathlib.Path(os.environ["VELSORK_BINARY_DIR"])
SOURCE = pathlib.Path(os.environ["VELSORK_SOURCE_DIR"])
CMAKE = os.environ["VELSORK_CMAKE"]
VERSION = os.environ["VELSORK_VERSION"]

# The C++ tools, the map generator, the evaluation tool and the sandbox answer --version
# with their installed name.
VERSIONED = ["velsork-fast", "velsork-record", "velsork-replay", "velsork-mapcheck", "velsork-bot", "velsork-genmap",
             "velsork-play", "velsork-sandbox", "velsork-contest"]


@pytest.fixture(scope="module")
def prefix(tmp_path_factory):
    root = tmp_path_factory.mktemp("prefix")
    subprocess.run([CMAKE, "--install", str(BUILD), "--prefix", str(root)], check=True, capture_output=True)
    return root


def run(*argv):
    return subprocess.run([str(a) for a in argv], capture_output=True, text=True, timeout=60)


def test_installs_exactly_the_programs_of_tools(prefix):
    # Every folder of tools/ but the shared library is one installed
    # program of that name; the server comes from src/. The developers'
    # tools in utils/ are never installed.
    kit = {p.name for p in (SOURCE / "tools").iterdir() if p.is_dir() and p.name != "common"}
    installed = {p.name for p in (prefix / "bin").iterdir()}
    assert installed == kit | {"velsork-server"}
    for util in (SOURCE / "utils").iterdir():
        assert not (prefix / "bin" / util.name).exists(), util.name


def test_programs_have_the_kits_names(prefix):
    bin_dir = prefix / "bin"
    names = sorted(p.name for p in bin_dir.iterdir())
    # Nothing generic such as `server` lands in bin/.
    assert [n for n in names if not n.startswith("velsork-")] == []
    for name in VERSIONED + ["velsork-server"]:
        assert os.access(bin_dir / name, os.X_OK), name
    assert (bin_dir / "velsork-server").read_bytes() == (BUILD / "server").read_bytes()


@pytest.mark.parametrize("name", VERSIONED)
def test_installed_tool_answers_version(prefix, name):
    r = run(prefix / "bin" / name, "--version")
    assert (r.returncode, r.stdout, r.stderr) == (0, f"{name} {VERSION}\n", "")


def test_installed_runner_answers_help(prefix):
    r = run(prefix / "bin" / "velsork-play", "--help")
    assert r.returncode == 0, r.stderr
    assert "usage: velsork-play" in r.stdout


def test_bundled_maps_are_installed_and_valid(prefix, tmp_path):
    maps = prefix / "share" / "velsork" / "maps"
    source_maps = sorted(SOURCE.glob("maps/*.json"))
    assert source_maps
    assert sorted(p.name for p in maps.glob("*.json")) == [p.name for p in source_maps]
    for m in source_maps:
        assert (maps / m.name).read_bytes() == m.read_bytes(), m.name
    r = run(prefix / "bin" / "velsork-mapcheck", *sorted(maps.glob("*.json")))
    assert r.returncode == 0, r.stderr


def test_installed_generator_writes_a_map_the_checker_accepts(prefix, tmp_path):
    r = run(prefix / "bin" / "velsork-genmap", "--objects", "30", "--martians", "2", "--runs", "2", "--size", "100")
    assert r.returncode == 0, r.stderr
    generated = tmp_path / "generated.json"
    generated.write_text(r.stdout)
    check = run(prefix / "bin" / "velsork-mapcheck", generated)
    assert check.returncode == 0, check.stderr
    assert ": ok: " in check.stdout


# ------------------------------------------------------------- the links

LINK = re.compile(r"!?\[[^\]]*\]\(([^)\s]+)(?:\s+\"[^\"]*\")?\)")
REFERENCE = re.compile(r"^\s*\[[^\]]+\]:\s*(\S+)", re.M)
FENCE = re.compile(r"^(```|~~~).*?^\1", re.M | re.S)
CODE_SPAN = re.compile(r"`[^`\n]*`")
HEADING = re.compile(r"^#{1,6}\s+(.*?)\s*#*\s*$", re.M)


def prose(text):
    """The text without code blocks and code spans, where brackets are not links."""
    return CODE_SPAN.sub("", FENCE.sub("", text))


def anchor_of(heading):
    """The anchor a Markdown renderer gives a heading: lower case, spaces to
    hyphens, punctuation other than hyphens and underscores dropped."""
    text = CODE_SPAN.sub(lambda m: m.group(0)[1:-1], heading).lower()
    return re.sub(r"\s", "-", re.sub(r"[^\w\s-]", "", text))


def relative_links(text):
    body = prose(text)
    targets = LINK.findall(body) + REFERENCE.findall(body)
    return [t for t in targets if not re.match(r"^[a-z][a-z0-9+.-]*:", t)]


def broken_links(document):
    broken = []
    for target in relative_links(document.read_text()):
        path, _, anchor = target.partition("#")
        resolved = (document.parent / path).resolve() if path else document
        if not resolved.exists():
            broken.append(f"{target}: no such file")
        elif anchor and resolved.suffix == ".md":
            anchors = {anchor_of(h) for h in HEADING.findall(prose(resolved.read_text()))}
            if anchor not in anchors:
                broken.append(f"{target}: no heading with that anchor")
    return broken


def test_the_link_checker_sees_links_and_their_faults(tmp_path):
    (tmp_path / "docs").mkdir()
    (tmp_path / "docs" / "a.md").write_text("# Checking a map\n\n## genmap.py\n")
    page = tmp_path / "page.md"
    page.write_text(
        "![shot](docs/shot.png) [a](docs/a.md#checking-a-map) [b](docs/a.md#genmappy)\n"
        "[c](docs/a.md#nowhere) [web](https://example.org/x) [self](#top)\n"
        "`[code](not/a/link.md)`\n```\n[block](not/either.md)\n```\n[ref]: docs/missing.md\n# Top\n")
    assert broken_links(page) == [
        "docs/shot.png: no such file",
        "docs/a.md#nowhere: no heading with that anchor",
        "docs/missing.md: no such file",
    ]


def test_every_relative_link_of_the_installed_documentation_resolves(prefix):
    doc = prefix / "share" / "doc" / "velsork"
    readme = doc / "README.md"
    assert readme.exists()
    documents = sorted(doc.rglob("*.md"))
    # The README's links to docs/*.md and the screenshot are among those checked.
    readme_links = relative_links(readme.read_text())
    assert "docs/viewer.png" in readme_links and "docs/protocol.md" in readme_links
    broken = {str(d.relative_to(doc)): broken_links(d) for d in documents}
    assert {d: b for d, b in broken.items() if b} == {}


def test_installed_contest_runner_plays_the_installed_example(prefix, tmp_path):
    # The example contest from the installed docs, on the installed kit alone
    # (found beside the tool): the sample bot plays, the broken one is listed
    # with its log. Leak detection is off for the sanitizer build's bot: the
    # sandbox refuses the ptrace it needs.
    contest = tmp_path / "contest"
    shutil.copytree(prefix / "share" / "doc" / "velsork" / "examples" / "contest", contest)
    shutil.rmtree(contest / "submissions" / "starter")
    (contest / "contest.toml").write_text('title = "Installed"\nseeds = "1"\n')
    env = {"PATH": "/usr/bin:/bin", "HOME": str(tmp_path), "ASAN_OPTIONS": "detect_leaks=0"}
    r = subprocess.run([prefix / "bin" / "velsork-contest", "run", contest], capture_output=True, text=True,
                       timeout=300, env=env)
    assert r.returncode == 1, r.stderr  # the broken build
    assert r.stdout.startswith("velsork-contest: 2 games played, 0 of them failed or late; "
                               "1 of 2 submissions did not build;"), r.stdout
    r = subprocess.run([prefix / "bin" / "velsork-contest", "publish", contest, "--out", tmp_path / "site"],
                       capture_output=True, text=True, timeout=300, env=env)
    assert r.returncode == 0, r.stderr
    assert len(list((tmp_path / "site" / "replays").rglob("*.html"))) == 2

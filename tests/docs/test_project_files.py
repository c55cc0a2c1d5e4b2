"""What a user checks before depending on the package: its license where tools look for it, type
information, a changelog, the extras, and documents whose links lead somewhere."""

import re
import tomllib

import pytest
from test_docs import DOCUMENTS, ROOT

import zelkio

LINK = re.compile(r"\]\(([^)\s]+)\)")


def anchors(text):
    """The anchors of a document's headings, as markdown renderers make them."""
    slugs = set()
    for heading in re.findall(r"^#+ (.+)$", text, re.MULTILINE):
        slug = re.sub(r"[^\w\- ]", "", heading.strip().lower()).replace(" ", "-")
        slugs.add(slug)
    return slugs


def test_license_typing_changelog_and_extras():
    project = tomllib.loads((ROOT / "pyproject.toml").read_text())["project"]
    assert project["license"] == "Apache-2.0" and project["license-files"] == ["LICENSE"]
    assert "Apache License\n                           Version 2.0" in (ROOT / "LICENSE").read_text()
    assert (ROOT / "python" / "zelkio" / "py.typed").exists()
    assert "## Unreleased" in (ROOT / "CHANGELOG.md").read_text()
    extras = project["optional-dependencies"]
    assert any(item.startswith("torch") for item in extras["torch"])
    assert any(item.startswith("transformers") for item in extras["transformers"])
    assert (ROOT / "README.md").stat().st_size <= 12 * 1024


@pytest.mark.parametrize("document", DOCUMENTS, ids=lambda path: path.relative_to(ROOT).as_posix())
def test_links_lead_to_files_and_headings_that_exist(document):
    for target in LINK.findall(document.read_text(encoding="utf-8")):
        if target.startswith(("http://", "https://")):
            continue
        name, _, anchor = target.partition("#")
        linked = (document.parent / name).resolve() if name else document
        assert linked.exists(), f"{document.name}: link to {target}: no such file"
        if anchor:
            assert anchor in anchors(linked.read_text(encoding="utf-8")), (
                f"{document.name}: link to {target}: no such heading"
            )


def test_every_lazy_name_is_declared_for_type_checkers():
    # zelkio imports these on first use; type checkers see them only through the declarations.
    source = (ROOT / "python" / "zelkio" / "__init__.py").read_text()
    declared = source[source.index("if TYPE_CHECKING:") :].split("\n\n")[0]
    for name in zelkio._LAZY:
        assert re.search(rf"\b(import|from \.) .*\b{name}\b", declared), name

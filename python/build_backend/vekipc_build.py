"""A build backend (PEP 517, PEP 660) for this pure-Python package, so that installing it needs
no download: it writes the wheel and the source archive with the standard library alone."""

from __future__ import annotations

import base64
import hashlib
import io
import re
import tarfile
import zipfile
from pathlib import Path
from typing import Dict, List, Optional, Tuple

SOURCE = Path(__file__).resolve().parent.parent
PACKAGE = "vekipc"
WHEEL_TAG = "py3-none-any"


def _project() -> Dict[str, str]:
    """The [project] strings of pyproject.toml (tomllib where Python has it)."""
    text = (SOURCE / "pyproject.toml").read_text(encoding="utf-8")
    try:
        import tomllib
    except ImportError:  # before 3.11: the flat `key = "value"` lines are all this file has
        section = re.search(r"^\[project\]\n(.*?)(?=^\[|\Z)", text, re.S | re.M)
        return dict(re.findall(r'^([\w-]+)\s*=\s*"([^"]*)"', section.group(1) if section else "", re.M))
    return {key: value for key, value in tomllib.loads(text)["project"].items() if isinstance(value, str)}


def _metadata() -> Tuple[str, str, bytes]:
    project = _project()
    name, version = project["name"], project["version"]
    lines = ["Metadata-Version: 2.1", f"Name: {name}", f"Version: {version}"]
    for key, field in (("description", "Summary"), ("requires-python", "Requires-Python"), ("license", "License")):
        if key in project:
            lines.append(f"{field}: {project[key]}")
    return name, version, ("\n".join(lines) + "\n").encode()


def _sources() -> List[Path]:
    package = SOURCE / PACKAGE
    return sorted(path for path in package.rglob("*") if path.is_file() and "__pycache__" not in path.parts)


def _record_line(path: str, data: bytes) -> str:
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
    return f"{path},sha256={digest},{len(data)}"


def _write_wheel(directory: str, files: List[Tuple[str, bytes]]) -> str:
    name, version, metadata = _metadata()
    dist_info = f"{name}-{version}.dist-info"
    wheel = f"Wheel-Version: 1.0\nGenerator: vekipc_build\nRoot-Is-Purelib: true\nTag: {WHEEL_TAG}\n".encode()
    files = files + [(f"{dist_info}/METADATA", metadata), (f"{dist_info}/WHEEL", wheel)]
    record = [_record_line(path, data) for path, data in files] + [f"{dist_info}/RECORD,,"]
    files.append((f"{dist_info}/RECORD", ("\n".join(record) + "\n").encode()))
    filename = f"{name}-{version}-{WHEEL_TAG}.whl"
    with zipfile.ZipFile(Path(directory) / filename, "w", zipfile.ZIP_DEFLATED) as archive:
        for path, data in files:
            archive.writestr(path, data)
    return filename


def get_requires_for_build_wheel(config_settings: Optional[dict] = None) -> List[str]:
    return []


get_requires_for_build_sdist = get_requires_for_build_editable = get_requires_for_build_wheel


def build_wheel(
    wheel_directory: str, config_settings: Optional[dict] = None, metadata_directory: Optional[str] = None
) -> str:
    files = [(path.relative_to(SOURCE).as_posix(), path.read_bytes()) for path in _sources()]
    return _write_wheel(wheel_directory, files)


def build_editable(
    wheel_directory: str, config_settings: Optional[dict] = None, metadata_directory: Optional[str] = None
) -> str:
    # The source folder goes on sys.path, so that edits take effect without reinstalling.
    return _write_wheel(wheel_directory, [(f"{PACKAGE}-editable.pth", f"{SOURCE}\n".encode())])


def build_sdist(sdist_directory: str, config_settings: Optional[dict] = None) -> str:
    name, version, metadata = _metadata()
    root = f"{name}-{version}"
    members = [SOURCE / "pyproject.toml", Path(__file__).resolve()] + _sources()
    filename = f"{root}.tar.gz"
    with tarfile.open(Path(sdist_directory) / filename, "w:gz") as archive:
        for path in members:
            archive.add(path, f"{root}/{path.relative_to(SOURCE).as_posix()}")
        info = tarfile.TarInfo(f"{root}/PKG-INFO")
        info.size = len(metadata)
        archive.addfile(info, io.BytesIO(metadata))
    return filename

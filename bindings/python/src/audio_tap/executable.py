"""Which program to run: the ``executable`` option, else AUDIO_TAP in the child's environment,
else ``audio-tap`` on that environment's PATH. Resolved once, to an absolute path, so that every
child of one tap is the same program."""

from __future__ import annotations

import os
import shutil
from typing import Mapping, Optional

from .errors import AudioTapError


def _is_executable_file(path: str) -> bool:
    return os.path.isfile(path) and os.access(path, os.X_OK)


def _resolve(name: str, source: str, env: Mapping[str, str]) -> str:
    if "/" in name:
        path = os.path.abspath(name)
        if _is_executable_file(path):
            return path
        if not os.path.exists(path):
            why = "does not exist"
        elif os.path.isfile(path):
            why = "is not executable"
        else:
            why = "is not a file"
        raise AudioTapError(f"cannot run audio-tap: {path} ({source}) {why}")
    found = shutil.which(name, path=env.get("PATH", os.defpath))
    if found:
        return os.path.abspath(found)
    raise AudioTapError(
        f"cannot run audio-tap: {name} ({source}) was not found on PATH; install audio-tap, "
        "or name the program with the executable option or the AUDIO_TAP environment variable"
    )


def find_executable(option: Optional[str], env: Mapping[str, str]) -> str:
    if option is not None:
        return _resolve(os.fspath(option), "the executable option", env)
    if env.get("AUDIO_TAP"):
        return _resolve(env["AUDIO_TAP"], "from AUDIO_TAP", env)
    return _resolve("audio-tap", "the default", env)
